#include "velmora/blueprint.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "lib/base/saturating.hpp"
#include "velmora/region.hpp"

namespace engine::velmora {
namespace {

// Swaths needed until no pass has more than one segment height of the width W left: one
// counter per pass starts at W, and each swath takes one segment height from the counter of
// every pass on its schedule row, once per segment. After the first 2n − 1 swaths every row is
// the full pass order, which takes two segment heights from every counter, so the rest of the
// count is a division rather than a walk over possibly billions of swaths.
std::uint64_t count_swaths(const std::vector<std::vector<std::int32_t>>& schedule,
                           std::uint32_t passes, std::uint64_t width, std::int64_t segment) {
  const std::int64_t start =
      width > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(width);
  std::vector<std::int64_t> counters(passes, start);
  const auto largest = [&] { return *std::max_element(counters.begin(), counters.end()); };
  std::uint64_t swaths = 0;
  const std::uint64_t warm_up = schedule.size() - 1;
  while (swaths < warm_up && largest() > segment) {
    for (const std::int32_t pass : schedule[swaths]) {
      if (pass >= 0) counters[static_cast<std::size_t>(pass)] -= segment;
    }
    ++swaths;
  }
  const std::int64_t left = largest();
  if (left <= segment) return swaths;
  // Steady state: the k-th further swath runs while left − 2·segment·k > segment.
  const auto excess = static_cast<std::uint64_t>(left - segment);
  const auto step = static_cast<std::uint64_t>(2 * segment);
  return swaths + (excess + step - 1) / step;
}

}  // namespace

std::vector<std::int32_t> Blueprint::pass_order(std::uint32_t passes) {
  std::vector<std::int32_t> order(2 * static_cast<std::size_t>(passes));
  for (std::size_t j = 0; j < order.size(); ++j) {
    order[j] = static_cast<std::int32_t>(passes - 1 - j / 2);
  }
  return order;
}

std::uint64_t Blueprint::job_height(std::uint64_t print_height, bool bidirectional,
                                    std::int32_t voffset) {
  // |voffset| in 64 bits: −2^31 has no 32-bit absolute value.
  return bidirectional
             ? saturating_add(print_height, static_cast<std::uint64_t>(std::llabs(voffset)))
             : print_height;
}

Blueprint Blueprint::create(std::uint32_t passes, std::uint64_t width, std::uint64_t print_height,
                            bool bidirectional, std::int32_t voffset) {
  Blueprint blueprint;
  const std::uint32_t n = passes;
  const std::vector<std::int32_t> order = pass_order(n);
  const std::size_t rows = order.size();
  // Row i leaves the first 2n − 1 − i segments idle and takes the pass order for the rest.
  blueprint.schedule_.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<std::int32_t> row = order;
    std::fill_n(row.begin(), rows - 1 - i, kIdleSegment);
    blueprint.schedule_.push_back(std::move(row));
  }
  blueprint.passes_ = n;
  blueprint.segment_height_ = static_cast<std::uint32_t>(kHeadNozzles / rows);
  blueprint.segment_count_ = static_cast<std::uint8_t>(kHeadNozzles / blueprint.segment_height_);
  blueprint.height_ = job_height(print_height, bidirectional, voffset);
  blueprint.voffset_ = voffset;
  blueprint.swath_count_ = count_swaths(blueprint.schedule_, n, width, blueprint.segment_height_);
  blueprint.bidirectional_ = bidirectional;
  return blueprint;
}

std::span<const std::int32_t> Blueprint::row_for_swath(std::uint64_t swath) const {
  const std::uint64_t last = schedule_.size() - 1;
  return schedule_[static_cast<std::size_t>(std::min(swath, last))];
}

SwathDirection Blueprint::direction(std::uint64_t swath) const {
  const bool even = swath % 2 == 0;
  return {.even = even, .bottom_up = even && bidirectional_};
}

}  // namespace engine::velmora
