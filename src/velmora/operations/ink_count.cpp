#include "velmora/operations/ink_count.hpp"

#include "lib/base/log.hpp"

namespace engine::velmora::operations {

std::array<std::uint64_t, 4> InkCountOperation::count(std::span<const std::uint8_t> dots) {
  std::array<std::uint64_t, 4> counts{};
  for (const std::uint8_t dot : dots) {
    for (unsigned k = 0; k < 4; ++k) counts[k] += (dot >> k) & 1u;
  }
  return counts;
}

void InkCountOperation::run(Region& region) const {
  if (!metadata_.send(InkCount{swath_, count(region.dots.data())})) {
    log::warn("engine::velmora::operations::ink_count", "Failed to send ink count");
  }
}

}  // namespace engine::velmora::operations
