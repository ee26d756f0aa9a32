#include "velmora/bitmap.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lib/base/print_constants.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine::velmora {
namespace {

void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::expected<Bitmap, EngineError> Bitmap::create(const std::filesystem::path& directory,
                                                  std::string_view head_name, std::uint64_t height,
                                                  zorvane::BlockExecutor* executor,
                                                  std::stop_token stop) {
  if (height > kMaxHeight) {
    return std::unexpected(RuntimeError::invalid_parameters(
        fmt::format("the swath height of {} rows exceeds the {} rows that a head bitmap can hold",
                    height, kMaxHeight)));
  }
  if (executor) {
    auto frame = zorvane::ParallelFrameCompressor::create(frame_path(directory, head_name),
                                                          *executor, std::move(stop));
    if (!frame) return std::unexpected(EngineError(std::move(frame.error())));
    return Bitmap(std::nullopt, height,
                  std::make_unique<zorvane::ParallelFrameCompressor>(std::move(*frame)));
  }
  auto writer = BufferedFileWriter::create(directory / fmt::format("{}.bmp", head_name));
  if (!writer) return std::unexpected(std::move(writer.error()));
  return Bitmap(std::move(*writer), height, nullptr);
}

std::filesystem::path Bitmap::frame_path(const std::filesystem::path& directory,
                                         std::string_view head_name) {
  return directory / fmt::format("{}.bmp.lz4", head_name);
}

std::expected<void, EngineError> Bitmap::write(std::span<const std::uint8_t> bytes) {
  if (writer_) return writer_->write(bytes);
  if (auto updated = frame_->update(std::as_bytes(bytes)); !updated) {
    return std::unexpected(EngineError(std::move(updated.error())));
  }
  return {};
}

std::expected<void, EngineError> Bitmap::flush() {
  if (writer_) return writer_->flush();
  return {};
}

std::expected<void, EngineError> Bitmap::finish_frame() {
  if (!frame_) return {};
  auto finished = frame_->finish();
  if (!finished) return std::unexpected(EngineError(std::move(finished.error())));
  return {};
}

std::array<std::uint8_t, Bitmap::kHeaderSize> Bitmap::header(std::uint64_t height) {
  const auto h = static_cast<std::uint32_t>(height);
  const std::uint32_t pixel_bytes = h * static_cast<std::uint32_t>(kRowStride);
  std::array<std::uint8_t, kHeaderSize> bytes{};
  std::uint8_t* b = bytes.data();
  b[0] = 'B';
  b[1] = 'M';
  put_u32(b + 2, static_cast<std::uint32_t>(kHeaderSize) + pixel_bytes);  // file size
  put_u32(b + 10, kHeaderSize);                                           // pixel offset
  put_u32(b + 14, 40);                                                    // info header size
  put_u32(b + 18, kWidth);
  put_u32(b + 22, h);  // positive, although the rows are written top row first
  put_u16(b + 26, 1);  // planes
  put_u16(b + 28, 1);  // bits per pixel
  put_u32(b + 30, 0);  // no compression
  put_u32(b + 34, pixel_bytes);
  put_u32(b + 38, kImagePixelsPerMetre);
  put_u32(b + 42, kImagePixelsPerMetre);
  put_u32(b + 46, 2);           // colours used
  put_u32(b + 50, 2);           // important colours
  put_u32(b + 54, 0xFFFFFFFF);  // palette 0: white
  put_u32(b + 58, 0);           // palette 1: black
  return bytes;
}

std::expected<void, EngineError> Bitmap::write_header() { return write(header(height_)); }

namespace {

// The bytes of a pixel row that nozzles reach: 128 nozzles, one bit each.
constexpr std::size_t kNozzleBytes = 16;

// The first kNozzleBytes of a pixel row: pixel x (x < dots.size() ≤ 128) is bit `bit` of dots[x].
void pack_row(std::span<const std::uint8_t> dots, unsigned bit, std::uint8_t* out) {
  std::fill_n(out, kNozzleBytes, std::uint8_t{0});
  std::size_t x = 0;
#if defined(__SSE2__)
  // Sixteen dots at a time: shifting each 64-bit lane left by 7 − bit brings bit `bit` of every
  // byte to its top bit, which movemask gathers, dot 0 in the lowest bit.
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(7 - bit));
  for (; x + 16 <= dots.size(); x += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dots.data() + x));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_sll_epi64(bytes, shift)));
    out[x / 8] = static_cast<std::uint8_t>(bits);
    out[x / 8 + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
#endif
  for (; x < dots.size(); ++x) {
    const auto dot = static_cast<std::uint8_t>((dots[x] >> bit) & 1u);
    out[x / 8] |= static_cast<std::uint8_t>(dot << (x % 8));
  }
}

}  // namespace

std::expected<void, EngineError> Bitmap::write_rows(const MultiBuffer<std::uint8_t>& dots,
                                                    unsigned bit) {
  // One write of all the rows: a write of its own for each 64-byte row cost the frame's
  // checksum and buffer more in calls than in bytes.
  const std::size_t height = dots.height();
  if (rows_.size() < height * kRowStride) rows_.resize(height * kRowStride, 0);
  for (std::size_t y = 0; y < height; ++y)
    pack_row(dots.row(y), bit, rows_.data() + y * kRowStride);
  return write(std::span(rows_).first(height * kRowStride));
}

}  // namespace engine::velmora
