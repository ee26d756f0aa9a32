#include "velmora/util.hpp"

#include <iterator>
#include <random>

namespace engine::velmora {

Rng::Rng(std::uint64_t seed) {
  for (std::uint64_t i = 0; i < std::size(state_); ++i) state_[i] = splitmix64(seed, i);
}

Rng& thread_rng() {
  thread_local Rng rng = [] {
    std::random_device device;  // the operating system's random source
    return Rng(static_cast<std::uint64_t>(device()) << 32 | device());
  }();
  return rng;
}

}  // namespace engine::velmora
