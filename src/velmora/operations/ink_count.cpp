#include "velmora/operations/ink_count.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "lib/base/log.hpp"

namespace engine::velmora::operations {
namespace {

constexpr std::string_view kInkCountTarget = "engine::velmora::operations::ink_count";

}  // namespace

std::array<std::uint64_t, kInkCount> InkCountOperation::count(std::span<const std::uint8_t> dots) {
  typedef std::uint8_t Bytes __attribute__((vector_size(16)));
  typedef std::uint16_t Halves __attribute__((vector_size(16)));
  std::array<std::uint64_t, kInkCount> counts{};
  // Sixteen dot bytes at a time: bit k of each byte, moved to the byte's lowest bit (a shift of
  // 16-bit halves, whose bits from the neighbouring byte the mask drops), added up per byte lane
  // for at most 255 vectors, then the lanes summed into two 64-bit halves (psadbw).
  constexpr std::size_t kVector = sizeof(Bytes), kMostPerLane = 255;
  std::size_t i = 0;
  while (i + kVector <= dots.size()) {
    const std::size_t vectors = std::min(kMostPerLane, (dots.size() - i) / kVector);
    Bytes lanes[kInkCount] = {};
    for (std::size_t v = 0; v < vectors; ++v, i += kVector) {
      Halves word;
      std::memcpy(&word, dots.data() + i, sizeof word);
      for (unsigned k = 0; k < kInkCount; ++k) {
        lanes[k] += reinterpret_cast<Bytes>((word >> k) & 0x0101);
      }
    }
    for (unsigned k = 0; k < kInkCount; ++k) {
      const __m128i sums = _mm_sad_epu8(reinterpret_cast<__m128i>(lanes[k]), _mm_setzero_si128());
      counts[k] += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                   static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
    }
  }
  for (; i < dots.size(); ++i) {
    for (unsigned k = 0; k < kInkCount; ++k) counts[k] += (dots[i] >> k) & 1u;
  }
  return counts;
}

void InkCountOperation::run(Region& region) const {
  // The collector only adds the counts up, whenever it gets them, so they wait for its next
  // wake-up (the swath's timing messages, or the channel's close) instead of taking the worker's
  // processor from it for every region.
  if (!metadata_.send_without_waking(InkCount{swath_, count(region.dots.data())})) {
    log::warn(kInkCountTarget, "Failed to send ink count");
  }
}

}  // namespace engine::velmora::operations
