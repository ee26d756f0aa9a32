#include "velmora/util.hpp"

#include <algorithm>
#include <iterator>
#include <random>
#include <thread>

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

std::size_t logical_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace engine::velmora
