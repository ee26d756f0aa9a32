// logical_processors: how many processors this process may run on, for sizing the work that runs
// on every core (the job's thread pool, the thumbnail's bands of rows). Safe from any thread.
#pragma once

#include <cstddef>

namespace engine {

// The processors of this process's CPU affinity (which taskset and cpusets narrow), else every
// online one; at least 1.
std::size_t logical_processors();

}  // namespace engine
