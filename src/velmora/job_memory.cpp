#include "velmora/job_memory.hpp"

#include "lib/base/processors.hpp"
#include "lib/base/saturating.hpp"
#include "tintra3/operations/intensity/color_table.hpp"
#include "velmora/dot_cache.hpp"

namespace engine::velmora {
namespace {

// What every job holds whatever its size: its threads, the colour transform, the pass table,
// the metadata collector, the container writer's buffers.
constexpr std::uint64_t kJobFixedBytes = std::uint64_t{40} << 20;
// One pool worker's share: its regions in flight (dots and positions of 128 × 512 dots, about
// 1 MiB each, two a worker) and its compressor's state and blocks.
constexpr std::uint64_t kWorkerBytes = std::uint64_t{4} << 20;
// What one swath's record takes until metadata.json is written.
constexpr std::uint64_t kSwathRecordBytes = 1024;

}  // namespace

std::uint64_t job_peak_bytes(const Job& job, std::size_t workers) {
  const std::uint64_t threads = workers != 0 ? workers : logical_processors();
  std::uint64_t bytes = kJobFixedBytes + tintra3::ColorTable::kMaxBytes + threads * kWorkerBytes;
  if (job.blueprint()->passes() > 1) bytes += DotCache::kJobBudget;
  return saturating_add(bytes, saturating_mul(job.blueprint()->swath_count(), kSwathRecordBytes));
}

}  // namespace engine::velmora
