// job_peak_bytes: the most memory a print job holds at once beside what the daemon already
// holds (the loaded image, which the job only reads), so that a job that cannot fit in the
// memory budget is refused before its device is set up.
//
// A pure function of the job; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmora/job.hpp"

namespace engine::velmora {

// The estimate for `job` run by `workers` pool threads (0: one per logical processor): the
// colour table, filled as far as it can be, the dot cache of a multi-pass job at its budget,
// the regions in flight and the compressors' blocks of every worker, and what every job holds
// whatever its size (threads, the pass table, the metadata, the container writer's buffers).
// Measured peaks over the loaded image were 83–94 MiB on 2 workers for 1200 × 800 and
// 6000 × 4000 pictures at 370 to 2960 dpi in 1 and 4 passes; this counts about 120 MiB there.
std::uint64_t job_peak_bytes(const Job& job, std::size_t workers = 0);

}  // namespace engine::velmora
