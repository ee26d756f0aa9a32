// Region: one unit of parallel work, up to 512 rows of one swath across all 128 nozzles.
//
// Owned by exactly one party at a time: the manager that cuts it, the worker that runs the
// swath's operations on it, the result slot, then the bitmap writer. It is moved, never shared,
// so it needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmora/multi_buffer.hpp"

namespace engine::velmora {

// Nozzles per head; every 128-wide buffer of the pipeline is this wide.
inline constexpr std::size_t kHeadNozzles = 128;
// Rows per region, at most.
inline constexpr std::uint64_t kRegionRows = 512;

// The print position that read_source sampled for one nozzle and row: the print-raster row and
// the job column.
struct RasterPosition {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  bool operator==(const RasterPosition&) const = default;
};

struct Region {
  std::uint64_t swath = 0;
  std::uint64_t index = 0;  // within its swath, from 0
  std::size_t nozzle_start = 0;
  std::size_t nozzle_end = kHeadNozzles;  // exclusive
  std::uint64_t row_start = 0;            // job rows of the swath, end exclusive
  std::uint64_t row_end = 0;
  // Per nozzle (x) and row (y): bit k is the dot of ink k (cyan, magenta, yellow, black).
  MultiBuffer<std::uint8_t> dots;
  // Per nozzle and row: what read_source sampled there (0 where no nozzle prints); pass_mask
  // reads it. Empty (0 × 0) in the regions of a swath that reads no positions
  // (SwathJob::reads_positions), where read_source records none.
  MultiBuffer<RasterPosition> positions;

  // A region of rows row_start to row_end − 1 with zeroed buffers.
  static Region create(std::uint64_t swath, std::uint64_t index, std::uint64_t row_start,
                       std::uint64_t row_end) {
    const auto rows = static_cast<std::size_t>(row_end - row_start);
    return Region{swath,
                  index,
                  0,
                  kHeadNozzles,
                  row_start,
                  row_end,
                  MultiBuffer<std::uint8_t>(kHeadNozzles, rows),
                  MultiBuffer<RasterPosition>(kHeadNozzles, rows)};
  }
  std::size_t row_count() const { return static_cast<std::size_t>(row_end - row_start); }
};

}  // namespace engine::velmora
