/*
 * Does the size arithmetic by which an image can be refused before memory is allocated for it.
 * Products of the dimensions are formed with overflow-checking builtins, so a huge claim cannot
 * wrap into a small number. The two checks return a refusal text or nothing, while decoding_peak
 * returns a byte count for its caller to judge.
 */
#include "primitive/loaders/decode_limits.hpp"

#include <fmt/format.h>

namespace engine::primitive {
namespace {

double gibibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

// The decoder's state, tables and file buffers apart from its row, strip and tile buffers.
constexpr std::uint64_t kDecoderState = std::uint64_t{4} << 20;

}  // namespace

std::optional<std::string> check_decoded_size(std::uint64_t width, std::uint64_t height,
                                              std::uint64_t channels,
                                              std::optional<std::uint64_t> buffer_limit) {
  std::uint64_t pixels = 0;
  std::uint64_t bytes = 0;
  // Without this a wrapped product could pass the limit below: 2^32 × 2^32 pixels would come out
  // as 0.
  if (__builtin_mul_overflow(width, height, &pixels) ||
      __builtin_mul_overflow(pixels, channels, &bytes)) {
    return fmt::format(
        "decoded image buffer of {} × {} × {} bytes is larger than 2^64 bytes and cannot be "
        "allocated",
        width, height, channels);
  }
  if (buffer_limit && bytes > *buffer_limit) {
    return fmt::format(
        "decoded image buffer of {} bytes ({:.1f} GiB) exceeds the decoded image buffer limit of "
        "{} bytes",
        bytes, gibibytes(bytes), *buffer_limit);
  }
  return std::nullopt;
}

std::uint64_t decoding_peak(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                            std::uint64_t working) {
  std::uint64_t bytes = 0;
  // Each step feeds the next through `bytes`, and the first overflow ends the chain with the
  // saturated value.
  if (__builtin_mul_overflow(width, height, &bytes) ||
      __builtin_mul_overflow(bytes, channels, &bytes) ||
      __builtin_add_overflow(bytes, working, &bytes) ||
      __builtin_add_overflow(bytes, kDecoderState, &bytes)) {
    return MemoryBudget::kUnlimited;
  }
  return bytes;
}

std::optional<std::string> check_data_fits_file(std::uint64_t width, std::uint64_t height,
                                                std::uint64_t bits_per_pixel,
                                                std::uint64_t file_size,
                                                std::uint64_t max_expansion) {
  std::uint64_t pixels = 0, bits = 0, capacity = 0;
  const bool too_many = __builtin_mul_overflow(width, height, &pixels) ||
                        __builtin_mul_overflow(pixels, bits_per_pixel, &bits);
  // The added byte leaves some slack: a file of 100 bytes at 1032-fold expansion may hold 101 ×
  // 1032 = 104,232 bytes.
  const bool capacity_overflows = __builtin_mul_overflow(file_size + 1, max_expansion, &capacity);
  // A capacity beyond 64 bits exceeds any bit count that fits in them, so it passes; a bit count
  // that overflows is refused whatever the capacity.
  if (!too_many && (capacity_overflows || bits / 8 <= capacity)) return std::nullopt;
  return fmt::format(
      "the header claims {} × {} pixels of {} bits, more image data than a file of {} bytes can "
      "hold",
      width, height, bits_per_pixel, file_size);
}

}  // namespace engine::primitive
