// FrameCompressor: compresses the bytes of one container entry, handed over in pieces of any
// size while the entry is being produced, into one LZ4 frame in a file of its own. The frame is
// byte for byte the one ContainerWriter makes from the same bytes (same settings, same 8192-byte
// pieces counted from the start of the entry), so the writer can copy it into a container
// unchanged (ContainerWriter::write with ready frames).
//
// Memory: one piece, LZ4's context and an output buffer, whatever the entry's size. Not
// thread-safe: one thread feeds a compressor at a time (it may be moved between threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "lib/base/error.hpp"

namespace zorvane {

class FrameCompressor {
 public:
  // Creates (or truncates) `frame_path` and writes the frame header into it.
  static std::expected<FrameCompressor, engine::RuntimeError> create(
      const std::filesystem::path& frame_path);

  FrameCompressor(FrameCompressor&&) noexcept;
  FrameCompressor& operator=(FrameCompressor&&) noexcept;
  ~FrameCompressor();

  // Appends `bytes` to the entry.
  std::expected<void, engine::RuntimeError> update(std::span<const std::byte> bytes);
  // Ends the frame and writes the rest of it; returns the frame's length. Call once.
  std::expected<std::uint64_t, engine::RuntimeError> finish();

 private:
  struct State;
  explicit FrameCompressor(std::unique_ptr<State> state);
  std::expected<void, engine::RuntimeError> compress_piece();
  std::unique_ptr<State> state_;
};

}  // namespace zorvane
