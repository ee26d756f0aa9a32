// ContainerWriter: packs a job's files into one container file.
//
// The file holds the header "zvcontainer 0.3.0", then one LZ4 frame per entry (64 KB linked
// blocks, content checksum, level 8), back to back in entry order starting at offset 17, then
// the marker "zorvane" and the ContainerIndex. Entries are streamed from their files through a
// fixed set of buffers, whatever their size. The container is written as an unnamed new file
// beside the output path and put in place only once complete: a failure leaves no partial file
// and leaves any earlier file at the output path untouched (see OutputFile). Before anything is
// written, the free space of the output's file system is checked against the least the
// container takes (least_container_bytes): one that cannot fit is refused at once, instead of
// filling the file system first. Every failure that concerns a file names its path: the output
// path for the output (see OutputFile), the entry's file for an entry that cannot be read.
//
// A stop requested on the writer's token ends write() at the next read buffer with `Cancelled`,
// leaving no file and any earlier one untouched. `before_commit`, when given, is asked once the
// whole container is written, just before it is put in place: false (a stop came first) ends
// write() with `Cancelled` in the same way; true means the container goes in place whatever is
// requested afterwards. Otherwise stateless; write() may run on several
// threads at once for different output paths.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <string>

#include "lib/base/error.hpp"

namespace zorvane {

class ContainerWriter {
 public:
  // The least bytes that the LZ4 frames of entries of these sizes take, whatever their content
  // (saturating at 2^64 - 1): LZ4 cannot shrink input by more than 255 to 1, since each further
  // byte of a match's length costs one byte of output per 255 bytes of input. The container
  // writes at least this many bytes for the entries, and FrameCompressor at least an entry's
  // share; a lower bound, never an estimate of the real size.
  static std::uint64_t least_frame_bytes(std::span<const std::uint64_t> entry_bytes);

  // The least bytes the container of these entries takes (saturating): the header, the frames
  // of `ready_frames` at their size, the other entries' frames at least_frame_bytes, the marker
  // and the index. A file that cannot be read counts 0.
  static std::uint64_t least_container_bytes(
      const std::filesystem::path& source_dir, std::span<const std::string> entry_names,
      const std::map<std::string, std::filesystem::path>& ready_frames);
  // The refusal's text: "<output path>: the container needs at least N bytes, only M are free".
  static std::string no_room_text(const std::filesystem::path& output_path, std::uint64_t least,
                                  std::uint64_t available);

  // `allow_unnamed_file` false forces the named-temporary path (for file systems without
  // unnamed files; tests use it to cover that path everywhere).
  explicit ContainerWriter(bool allow_unnamed_file = true, std::stop_token stop = {},
                           std::function<bool()> before_commit = {})
      : allow_unnamed_file_(allow_unnamed_file),
        stop_(std::move(stop)),
        before_commit_(std::move(before_commit)) {}

  // Writes the container at `output_path` from the files `source_dir`/name, in the order of
  // `entry_names`. The error carries the operating system's text for an I/O failure after the
  // path it concerns, the refusal above, or LZ4's error name for a compression failure.
  std::expected<void, engine::RuntimeError> write(const std::filesystem::path& source_dir,
                                                  std::span<const std::string> entry_names,
                                                  const std::filesystem::path& output_path) const;

  // The same container, but the entries named in `ready_frames` are not compressed here: each
  // is the finished LZ4 frame in the file it maps to (made by FrameCompressor from the entry's
  // bytes), copied unchanged. The container's bytes are those write() makes.
  std::expected<void, engine::RuntimeError> write(
      const std::filesystem::path& source_dir, std::span<const std::string> entry_names,
      const std::filesystem::path& output_path,
      const std::map<std::string, std::filesystem::path>& ready_frames) const;

 private:
  bool allow_unnamed_file_;
  std::stop_token stop_;
  std::function<bool()> before_commit_;
};

}  // namespace zorvane
