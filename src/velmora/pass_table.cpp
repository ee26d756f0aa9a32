/*
 * Builds the pass table from a pass count and a key that generate takes as one draw from the
 * generator.
 */
#include "velmora/pass_table.hpp"

#include <algorithm>

namespace engine::velmora {

// Clamping turns 0 into 1 and caps the count at 256, so a scaled pass is at most 255 and fits its
// byte.
PassTable::PassTable(unsigned passes, std::uint64_t key)
    : passes_(std::clamp(passes, 1u, 256u)), key_(key) {}

std::shared_ptr<PassTable> PassTable::generate(unsigned passes, Rng& rng) {
  return std::make_shared<PassTable>(passes, rng());
}

}  // namespace engine::velmora
