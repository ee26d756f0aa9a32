// ReadSourceOperation: the first operation of every region; fills the region's
// dots with the image's dot bytes for the nozzles and rows of its swath, and
// its positions with the print position (raster row, job column) that each
// nozzle and row shows.
//
// It maps each job row to a print-raster row (vertical offset, mirrored rows of
// reversed swaths) and each nozzle to a job column (128 adjacent columns per
// single-pass swath; every other column, advancing by segments, in multi-pass
// swaths), and samples each ink at its own column through the device's sampler:
// on the fast path a whole region row at once with the sampler's batch form
// (each raster column an ink group needs is sampled once per row), on the
// reference path one sampler call per ink and position, keeping that ink's
// bit. Both give the same bytes. With the job's DotCache, a multi-pass swath
// copies the bytes of the segments that an earlier swath over the same columns
// computed. The geometry (ink margins, job width, print height, the swath's
// direction) comes from the job's print raster and blueprint; the device lends
// only its sampler. Built once per swath; run() only reads the operation, the
// device and the blueprint (and uses the thread-safe cache), so it is called
// concurrently from every worker thread, each call on its own region.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/print_constants.hpp"
#include "tintra3/device.hpp"
#include "velmora/blueprint.hpp"
#include "velmora/dot_cache.hpp"
#include "velmora/operation.hpp"
#include "velmora/print_raster.hpp"
#include "velmora/processing_path.hpp"

namespace engine::velmora::operations {

// The print-raster row that job row `y` of a swath shows, or nothing for a blank row. The job
// has `job_height` rows (the blueprint's height) over a print raster of `raster_height` rows;
// a vertical offset leaves |voffset| job rows blank, after the raster rows when it is positive
// and before them when negative. A `reversed` swath shows the raster rows bottom to top.
std::optional<std::uint64_t> raster_row(std::uint64_t y, std::uint64_t job_height,
                                        std::uint64_t raster_height, std::int32_t voffset,
                                        bool reversed);

// The job column that each nozzle of a swath prints, and whether it prints at all.
struct NozzleColumns {
  std::array<std::uint64_t, kHeadNozzles> column{};
  std::array<bool, kHeadNozzles> active{};
};

// The job columns of nozzles 0 to `nozzles` − 1 of swath `swath`, which prints with
// `schedule_row`: 128 adjacent columns in single-pass jobs; in multi-pass jobs every other
// column (the odd ones in even swaths, Blueprint::direction), segment by segment, only for the
// nozzles from `nozzle_start` to `nozzle_end` − 1 whose segment prints a pass in this swath.
NozzleColumns nozzle_columns(const Blueprint& blueprint, std::span<const std::int32_t> schedule_row,
                             std::uint64_t swath, std::size_t nozzle_start, std::size_t nozzle_end,
                             std::size_t nozzles);

class ReadSourceOperation final : public Operation {
 public:
  // `raster` is the job's print raster (what it needs is copied); `schedule_row` is the
  // swath's row of the blueprint schedule (copied). The blueprint says which way the swath
  // travels.
  ReadSourceOperation(std::shared_ptr<const tintra3::Device> device,
                      std::shared_ptr<const Blueprint> blueprint, const PrintRaster& raster,
                      std::span<const std::int32_t> schedule_row, std::uint64_t swath,
                      ProcessingPath path = ProcessingPath::kFast,
                      std::shared_ptr<DotCache> dot_cache = nullptr);

  void run(Region& region) const override;

 private:
  // On the fast path, inks whose images start at the same job column share one
  // sampler call: the sampler yields all four inks of a position at once, and
  // only the bits of those inks are kept. On the reference path each ink is a
  // group of its own.
  struct InkGroup {
    std::uint64_t lead = 0;   // first job column of the inks' image
    std::uint64_t width = 0;  // columns of the image (the print width)
    std::uint8_t mask = 0;    // bits of the inks in the group

    // Job column x lies in the inks' image (at raster column x − lead).
    bool covers(std::uint64_t x) const { return x >= lead && x - lead < width; }
  };
  struct FastScratch;    // the fast path's per-thread storage
  struct SegmentLeases;  // the dot-cache leases of one region's segments

  void run_reference(Region& region) const;
  void run_fast(Region& region) const;

  // The steps of run_fast, in order. lease_segments: which segments of the region an earlier
  // swath computed (their nozzles are copied, not computed) or a later one will read.
  // prepare_raster_columns: the raster columns that the computed nozzles need, each once, ready
  // for the sampler. sample_rows: the positions of the active nozzles and the dot bytes of the
  // computed ones, row by row (screen_raster_row: the dot byte of every raster column at one
  // raster row; `next`, the raster row after it, the sampler resamples ahead). exchange_segments: copies read tiles into the region and filled ones out.
  SegmentLeases lease_segments(const Region& region) const;
  void prepare_raster_columns(const NozzleColumns& columns,
                              const std::array<bool, kHeadNozzles>& computed, std::size_t nozzles,
                              FastScratch& scratch) const;
  void sample_rows(const NozzleColumns& columns, const std::array<bool, kHeadNozzles>& computed,
                   FastScratch& scratch, Region& region) const;
  void screen_raster_row(std::uint64_t r, std::optional<std::uint64_t> next,
                         FastScratch& scratch) const;
  void exchange_segments(const SegmentLeases& leases, Region& region) const;

  std::shared_ptr<const tintra3::Device> device_;
  std::shared_ptr<const Blueprint> blueprint_;
  std::uint64_t raster_height_;  // the print height
  std::vector<std::int32_t> schedule_row_;
  std::uint64_t swath_;
  SwathDirection direction_;
  ProcessingPath path_;
  std::shared_ptr<DotCache> dot_cache_;  // the job's, shared by its swaths (fast path only)
  std::array<InkGroup, kInkCount> groups_{};
  std::size_t group_count_ = 0;
};

}  // namespace engine::velmora::operations
