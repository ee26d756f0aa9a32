/*
 * Counts the CPUs in the scheduler's affinity mask, falling back to hardware_concurrency(), whose
 * possible 0 is raised to 1.
 */
#include "lib/base/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace engine {

std::size_t logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace engine
