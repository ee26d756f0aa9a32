// Container: a container file opened for reading — its header, its LZ4 frames found by parsing
// them one after another from byte 17, the marker "zorvane" behind the last frame, and the
// index, checked against the frames: every record names the start and the length of a frame,
// and every frame is named once.
//
// open() reads only the header, the block headers of every frame and the index; the entries'
// contents are restored on demand by decode() / read_text(). A Container is immutable after
// open(); its const functions may be called from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zvcontainer/byte_source.hpp"
#include "zvcontainer/lz4_frame.hpp"
#include "zvcontainer/read_error.hpp"

namespace zvcontainer {

// One record of the index, with the frame it names.
struct ContainerEntryInfo {
  std::string name;
  std::uint64_t record_offset = 0;  // where the record starts in the file
  FrameLayout frame;                // offset and length as the index gives them
};

class Container {
 public:
  static constexpr std::string_view kHeaderPrefix = "zvcontainer ";
  static constexpr std::string_view kMarker = "zorvane";
  static constexpr std::uint64_t kFirstFrame = 17;

  // Opens the container in `source`; the first fault found ends the reading, with its byte
  // offset and what was expected there.
  static std::expected<Container, ReadError> open(std::unique_ptr<const ByteSource> source);

  const ByteSource& source() const { return *source_; }
  // Entries in the order of their frames in the file.
  const std::vector<ContainerEntryInfo>& entries() const { return entries_; }
  const ContainerEntryInfo* find(std::string_view name) const;
  std::uint64_t marker_offset() const { return marker_offset_; }
  std::uint64_t index_offset() const { return marker_offset_ + kMarker.size(); }

  // Restores the content of `entry` into `sink`; returns its size. Errors inside the frame name
  // the file offset.
  std::expected<std::uint64_t, ReadError> decode(const ContainerEntryInfo& entry,
                                                 const ContentSink& sink) const;
  // The whole content of the entry `name`, refused when longer than `limit` bytes.
  std::expected<std::string, ReadError> read_text(std::string_view name, std::uint64_t limit) const;

 private:
  Container() = default;

  std::unique_ptr<const ByteSource> source_;
  std::vector<ContainerEntryInfo> entries_;
  std::uint64_t marker_offset_ = 0;
};

}  // namespace zvcontainer
