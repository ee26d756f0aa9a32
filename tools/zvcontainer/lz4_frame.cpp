/*
 * Finds the extent of an LZ4 frame without decompressing it, and restores its content on demand.
 * parse_frame reads the header, then hops from block size to block size up to the end mark, and
 * records the frame's length. decode_frame needs that layout: it stays within the recorded length
 * while feeding LZ4's decoder, passes restored pieces to the sink, and insists that the decoder
 * finishes exactly where the layout says. Both report faults as byte positions in the source.
 */
#include "zvcontainer/lz4_frame.hpp"

#include <fmt/format.h>
#include <lz4frame.h>

#include <array>
#include <memory>
#include <vector>

namespace zvcontainer {
namespace {

// Little-endian, whatever the host's byte order: going from the last byte down, 04 22 4D 18 builds
// 0x18, 0x184D, 0x184D22, 0x184D2204. The span must hold at least 4 bytes; further ones are
// ignored.
std::uint32_t load_u32(std::span<const std::byte> bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i]);
  return value;
}

// Same order as load_u32 over 8 bytes, which the span must hold.
std::uint64_t load_u64(std::span<const std::byte> bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  return value;
}

std::string hex_bytes(std::span<const std::byte> bytes) {
  std::string text;
  for (std::byte b : bytes) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{:02X}", std::to_integer<unsigned>(b));
  }
  return text;
}

struct DctxDeleter {
  void operator()(LZ4F_dctx* dctx) const { LZ4F_freeDecompressionContext(dctx); }
};
using Dctx = std::unique_ptr<LZ4F_dctx, DctxDeleter>;

// The raw pointer gets its owner before the error check, so both ways out release whatever was
// created.
std::expected<Dctx, std::string> make_dctx() {
  LZ4F_dctx* raw = nullptr;
  const LZ4F_errorCode_t code = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
  Dctx dctx(raw);
  if (LZ4F_isError(code)) return std::unexpected(std::string(LZ4F_getErrorName(code)));
  return dctx;
}

}  // namespace

std::expected<FrameLayout, ReadError> parse_frame(const ByteSource& source, std::uint64_t offset) {
  FrameLayout frame;
  frame.offset = offset;
  std::array<std::byte, 19> header{};  // the longest frame header
  // The header's length depends on its flags, so the 7 bytes that every header has come first:
  // magic number, flags, block descriptor and checksum.
  if (auto r = source.read(offset, std::span(header).first(7), "an LZ4 frame header"); !r) {
    return std::unexpected(r.error());
  }
  const std::uint32_t magic = load_u32(header);
  if (magic != kLz4FrameMagic) {
    return std::unexpected(ReadError::at(
        offset, fmt::format("expected the LZ4 frame magic number 04 22 4D 18, found {}",
                            hex_bytes(std::span(header).first(4)))));
  }
  const auto flg = std::to_integer<unsigned>(header[4]);
  const auto bd = std::to_integer<unsigned>(header[5]);
  if ((flg >> 6) != 1) {
    return std::unexpected(ReadError::at(
        offset + 4,
        fmt::format("expected LZ4 frame version 01 in the frame flags, found {:02b}", flg >> 6)));
  }
  if ((flg & 0x02) != 0) {
    return std::unexpected(
        ReadError::at(offset + 4, "expected the reserved bit 1 of the frame flags to be 0"));
  }
  // The size id sits in bits 4 to 6; the mask 0x8F covers the reserved bit 7 and bits 0 to 3.
  const unsigned block_id = (bd >> 4) & 0x07;
  if ((bd & 0x8F) != 0 || block_id < 4) {
    return std::unexpected(ReadError::at(
        offset + 5, fmt::format("expected a block descriptor with a maximum block size id of 4 to "
                                "7 and reserved bits 0, found {:02X}",
                                bd)));
  }
  frame.block_checksum = (flg & 0x10) != 0;
  frame.content_checksum = (flg & 0x04) != 0;
  const bool has_content_size = (flg & 0x08) != 0;
  const bool has_dict_id = (flg & 0x01) != 0;
  // Id 4 gives 1 << 16, or 64 KiB, and id 7 gives 1 << 22, or 4 MiB. The check above keeps the
  // shift within that range.
  frame.max_block_size = 1u << (8 + 2 * block_id);
  // A header with a content size but no dictionary id takes 7 + 8 = 15 bytes; with both it takes
  // 19, which just fills the array.
  const std::size_t header_size = 7 + (has_content_size ? 8 : 0) + (has_dict_id ? 4 : 0);
  if (auto r = source.read(offset, std::span(header).first(header_size), "an LZ4 frame header");
      !r) {
    return std::unexpected(r.error());
  }
  // The content size directly follows the two descriptor bytes; a dictionary id would come after
  // it, so this position holds either way.
  if (has_content_size) frame.content_size = load_u64(std::span(header).subspan(6, 8));

  // LZ4's own reading of the header checks its checksum byte.
  auto dctx = make_dctx();
  if (!dctx) return std::unexpected(ReadError::at(offset, dctx.error()));
  LZ4F_frameInfo_t info{};
  std::size_t consumed = header_size;
  // `consumed` goes in as the number of header bytes on offer. The checksum is the header's last
  // byte, which is why a failure is reported at offset + header_size - 1.
  const std::size_t hint = LZ4F_getFrameInfo(dctx.value().get(), &info, header.data(), &consumed);
  if (LZ4F_isError(hint)) {
    return std::unexpected(ReadError::at(
        offset + header_size - 1,
        fmt::format("the LZ4 frame header does not check out: {}", LZ4F_getErrorName(hint))));
  }

  std::uint64_t position = offset + header_size;
  std::array<std::byte, 4> word{};
  for (;;) {
    if (auto r = source.read(position, word, "an LZ4 block size or the end mark"); !r) {
      return std::unexpected(r.error());
    }
    const std::uint32_t block = load_u32(word);
    if (block == 0) break;
    // The top bit marks a block stored uncompressed and is no part of the size: 0x80010000 is a
    // stored block of 65536 bytes.
    const std::uint32_t size = block & 0x7FFFFFFFu;
    if (size > frame.max_block_size) {
      return std::unexpected(ReadError::at(
          position, fmt::format("expected a block of at most {} bytes, found a size of {}",
                                frame.max_block_size, size)));
    }
    // Covers the size word, the data and the optional checksum: a block of 65536 bytes with a
    // checksum advances by 65544.
    const std::uint64_t skip = 4ull + size + (frame.block_checksum ? 4 : 0);
    // Compares with the bytes that remain, so no sum can overflow.
    if (skip > source.size() - position) {
      return std::unexpected(ReadError::at(
          position, fmt::format("expected a block of {} bytes, but the file ends at byte {}", size,
                                source.size())));
    }
    position += skip;
    ++frame.blocks;
  }
  position += 4;  // the end mark
  if (frame.content_checksum) {
    if (auto r = source.read(position, word, "the content checksum of the LZ4 frame"); !r) {
      return std::unexpected(r.error());
    }
    position += 4;
  }
  frame.length = position - offset;
  return frame;
}

std::expected<std::uint64_t, ReadError> decode_frame(const ByteSource& source,
                                                     const FrameLayout& frame,
                                                     const ContentSink& sink) {
  auto dctx = make_dctx();
  if (!dctx) return std::unexpected(ReadError::at(frame.offset, dctx.error()));
  // The decoder is handed exactly the unit it asks for next (the rest of the header, a block
  // with the next block size, the content checksum), so a fault is reported at the start of
  // the unit that holds it.
  std::vector<std::byte> in;
  std::vector<std::byte> out(256 * 1024);
  const std::uint64_t end = frame.offset + frame.length;
  std::uint64_t position = frame.offset;
  std::size_t hint = 7;  // the shortest frame header
  std::uint64_t content = 0;
  for (;;) {
    if (position >= end) {
      return std::unexpected(ReadError::at(
          end, fmt::format("expected {} more bytes of the LZ4 frame that starts at byte {}", hint,
                           frame.offset)));
    }
    // Clamped to the recorded end, so bytes that follow the frame are never fed to the decoder.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(hint, end - position));
    if (in.size() < want) in.resize(want);
    if (auto r = source.read(position, std::span(in).first(want), "LZ4 frame data"); !r) {
      return std::unexpected(r.error());
    }
    std::size_t used = 0;
    std::size_t dst = 0;
    do {
      // `src` and `dst` go in as the space available and come back as the bytes consumed and
      // produced, so both are set anew before each call.
      std::size_t src = want - used;
      dst = out.size();
      hint = LZ4F_decompress(dctx->get(), out.data(), &dst, in.data() + used, &src, nullptr);
      if (LZ4F_isError(hint)) {
        const std::string name = LZ4F_getErrorName(hint);
        // A checksum mismatch gets its own wording because the blocks themselves may have decoded
        // without an error. LZ4's error name is the only thing that tells the cases apart here.
        const std::string what = name == "ERROR_contentChecksum_invalid"
                                     ? "the content checksum does not match the restored content"
                                     : "the LZ4 frame data is corrupt";
        return std::unexpected(ReadError::at(
            position, fmt::format("{} (frame at byte {}; LZ4: {})", what, frame.offset, name)));
      }
      used += src;
      if (dst != 0) {
        content += dst;
        // The piece points into `out`, which the next decoder call overwrites, so a sink must copy
        // what it wants to keep.
        if (auto r = sink(std::span<const std::byte>(out.data(), dst)); !r) {
          return std::unexpected(r.error());
        }
      }
      if (hint == 0) break;  // the frame is complete
      if (src == 0 && dst == 0) {
        return std::unexpected(ReadError::at(
            position, fmt::format("the LZ4 decoder stopped inside the frame that starts at byte {}",
                                  frame.offset)));
      }
      // A full output buffer may leave restored bytes inside the decoder: collect them too.
    } while (used < want || dst == out.size());
    position += used;
    if (hint == 0) break;
  }
  // The decoder can finish before the recorded length is used up; that disagreement with the
  // layout is an error too.
  if (position != end) {
    return std::unexpected(ReadError::at(
        position, fmt::format("the LZ4 frame that starts at byte {} ends here, expected it to end "
                              "at byte {}",
                              frame.offset, end)));
  }
  return content;
}

}  // namespace zvcontainer
