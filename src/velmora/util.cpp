#include "velmora/util.hpp"

#include <sched.h>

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

std::size_t logical_processors() {
  // The processors this process may run on (taskset, cgroups' cpusets), else all online ones.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace engine::velmora
