// The LZ4 frames of a container: finding where each frame ends from its header and block sizes
// alone, and restoring a frame's content through LZ4's frame decoder, which checks the header
// checksum, every block and the content checksum.
//
// Stateless functions over a ByteSource; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "zvcontainer/byte_source.hpp"
#include "zvcontainer/read_error.hpp"

namespace zvcontainer {

inline constexpr std::uint32_t kLz4FrameMagic = 0x184D2204;

// The layout of one LZ4 frame in a file, as its header and block headers state it.
struct FrameLayout {
  std::uint64_t offset = 0;  // position of the frame's magic number
  std::uint64_t length = 0;  // whole frame: header, blocks, end mark, content checksum
  std::uint64_t blocks = 0;
  std::uint32_t max_block_size = 0;
  bool content_checksum = false;
  bool block_checksum = false;
  std::optional<std::uint64_t> content_size;  // when the header states it
};

// Reads the header and walks the block sizes of the frame that starts at `offset`. Fails, naming
// the byte and what was expected there, for a frame that is not LZ4, has reserved bits set or a
// block larger than its maximum, or runs past the end of the source. The header checksum is
// checked too; the block data and the content checksum are only read by decode_frame.
std::expected<FrameLayout, ReadError> parse_frame(const ByteSource& source, std::uint64_t offset);

// Receives the restored content in pieces, in order; an error stops the decoding.
using ContentSink = std::function<std::expected<void, ReadError>(std::span<const std::byte>)>;

// Restores the content of the frame `frame` and hands it to `sink`; returns the content size.
// Fails for corrupt block data, a content checksum that does not match, or a frame that does
// not end exactly at offset + length.
std::expected<std::uint64_t, ReadError> decode_frame(const ByteSource& source,
                                                     const FrameLayout& frame,
                                                     const ContentSink& sink);

}  // namespace zvcontainer
