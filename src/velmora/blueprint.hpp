// Blueprint: the geometry of one print job, fixed before any pixel is touched.
//
// For n passes the 128 nozzles of a head form 2n segments; the schedule says, for every swath,
// which pass each segment prints (kIdleSegment: nothing). The blueprint also holds the swath count,
// the height of every swath image and the way each swath travels. Immutable after construction and
// shared read-only (std::shared_ptr<const Blueprint>) by the manager and the operations of every
// swath, so any number of threads may read it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace engine::velmora {

// The schedule's mark for a segment that prints nothing in a swath.
inline constexpr std::int32_t kIdleSegment = -1;

// The way one swath travels: an even swath (0, 2, …) prints the odd job columns of a multi-pass
// job and, in a bidirectional job, travels back, showing the raster rows bottom up.
struct SwathDirection {
  bool even = false;
  bool bottom_up = false;
  bool operator==(const SwathDirection&) const = default;
};

class Blueprint {
 public:
  // The geometry of a job of `passes` passes, job width `width` and print height `print_height`
  // (both in dots). The job model has checked the job: `passes` is a supported pass count and
  // job_height() is at most kMaxJobHeight (see job.hpp).
  static Blueprint create(std::uint32_t passes, std::uint64_t width, std::uint64_t print_height,
                          bool bidirectional, std::int32_t voffset);

  // The job height of a print raster `print_height` rows high: plus |voffset| for bidirectional
  // jobs, the largest value where the sum does not fit.
  static std::uint64_t job_height(std::uint64_t print_height, bool bidirectional,
                                  std::int32_t voffset);

  // The pass order n−1, n−1, n−2, n−2, …, 0, 0 for n passes.
  static std::vector<std::int32_t> pass_order(std::uint32_t passes);

  const std::vector<std::vector<std::int32_t>>& schedule() const { return schedule_; }
  std::uint32_t schedule_rows() const { return static_cast<std::uint32_t>(schedule_.size()); }
  std::uint32_t passes() const { return passes_; }
  std::uint32_t segment_height() const { return segment_height_; }
  std::uint32_t segment_count() const { return segment_count_; }
  // Job height: the print height, plus |voffset| for bidirectional jobs.
  std::uint64_t height() const { return height_; }
  std::int32_t voffset() const { return voffset_; }
  std::uint64_t swath_count() const { return swath_count_; }

  // The schedule row that swath s prints with: row min(s, 2n − 1).
  std::span<const std::int32_t> row_for_swath(std::uint64_t swath) const;
  // The way swath `swath` travels; the pipeline and the container inspector both ask here.
  SwathDirection direction(std::uint64_t swath) const;

 private:
  Blueprint() = default;

  std::vector<std::vector<std::int32_t>> schedule_;
  std::uint32_t passes_ = 0;
  std::uint32_t segment_height_ = 0;
  std::uint32_t segment_count_ = 0;
  std::uint64_t height_ = 0;
  std::int32_t voffset_ = 0;
  std::uint64_t swath_count_ = 0;
  bool bidirectional_ = false;
};

}  // namespace engine::velmora
