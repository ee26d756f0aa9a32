#include "velmora/operations/ink_count.hpp"

#include <cstring>

#include "lib/base/log.hpp"

namespace engine::velmora::operations {
namespace {

constexpr std::string_view kInkCountTarget = "engine::velmora::operations::ink_count";

}  // namespace

std::array<std::uint64_t, kInkCount> InkCountOperation::count(std::span<const std::uint8_t> dots) {
  std::array<std::uint64_t, kInkCount> counts{};
  // Eight dot bytes at a time: bit k of each byte, moved to the byte's lowest bit, and the eight
  // 0s and 1s summed into the top byte by one multiplication.
  std::size_t i = 0;
  for (; i + 8 <= dots.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, dots.data() + i, 8);
    for (unsigned k = 0; k < kInkCount; ++k) {
      counts[k] += (((word >> k) & 0x0101010101010101ull) * 0x0101010101010101ull) >> 56;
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
