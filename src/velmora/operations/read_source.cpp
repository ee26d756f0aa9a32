#include "velmora/operations/read_source.hpp"

#include <algorithm>
#include <cstdlib>

#include "tintra3/operations/intensity/screen.hpp"

namespace engine::velmora::operations {

ReadSourceOperation::ReadSourceOperation(std::shared_ptr<const tintra3::Device> device,
                                         std::shared_ptr<const Blueprint> blueprint,
                                         const PrintRaster& raster,
                                         std::span<const std::int32_t> schedule_row,
                                         std::uint64_t swath, ProcessingPath path,
                                         std::shared_ptr<DotCache> dot_cache)
    : device_(std::move(device)),
      blueprint_(std::move(blueprint)),
      raster_height_(raster.print_size.height),
      schedule_row_(schedule_row.begin(), schedule_row.end()),
      swath_(swath),
      direction_(blueprint_->direction(swath)),
      path_(path),
      dot_cache_(path == ProcessingPath::kFast ? std::move(dot_cache) : nullptr) {
  const std::uint64_t job_width = raster.job_width;
  for (unsigned k = 0; k < kInkCount; ++k) {
    const auto lead = static_cast<std::uint64_t>(std::max<std::int64_t>(0, raster.margins[k].lead));
    const auto lag = static_cast<std::uint64_t>(std::max<std::int64_t>(0, raster.margins[k].lag));
    // Ink k covers job columns lead to job width − lag − 1.
    const std::uint64_t width = lead + lag < job_width ? job_width - lead - lag : 0;
    // The fast path samples inks that share their image once; the reference path keeps one
    // sampler call per ink and position, the literal form that the fast path is checked against.
    auto* group = groups_.begin() + group_count_;
    if (path == ProcessingPath::kFast) {
      group = std::find_if(groups_.begin(), group,
                           [&](const InkGroup& g) { return g.lead == lead && g.width == width; });
    }
    if (group == groups_.begin() + group_count_) {
      *group = InkGroup{lead, width, 0};
      ++group_count_;
    }
    group->mask = static_cast<std::uint8_t>(group->mask | (1u << k));
  }
}

namespace {

// The block of half-resolution columns that segment q of swath `swath` prints in a multi-pass
// job: swath + 1 + q − segment_count. Negative before the job's first block.
std::int64_t segment_block(std::uint64_t swath, std::size_t q, std::uint32_t segment_count) {
  return static_cast<std::int64_t>(swath) + 1 + static_cast<std::int64_t>(q) -
         static_cast<std::int64_t>(segment_count);
}

// The fast path's raster-column index of a group at a nozzle it does not cover, or at a nozzle
// whose bytes are not computed here.
constexpr std::int32_t kNoRasterColumn = -1;

}  // namespace

NozzleColumns nozzle_columns(const Blueprint& blueprint, std::span<const std::int32_t> schedule_row,
                             std::uint64_t swath, std::size_t nozzle_start, std::size_t nozzle_end,
                             std::size_t nozzles) {
  NozzleColumns result;
  nozzles = std::min(nozzles, kHeadNozzles);
  if (blueprint.passes() <= 1) {
    // Single pass: the swath prints 128 adjacent columns with every nozzle,
    // whatever the schedule says.
    for (std::size_t j = 0; j < nozzles; ++j) {
      result.column[j] = kHeadNozzles * swath + j;
      result.active[j] = true;
    }
  } else {
    // Multi-pass: segment q starts at the half-resolution column
    // max(0, segment block) × segment_height; even swaths print the odd job
    // columns, odd swaths the even ones.
    const std::uint64_t segment = blueprint.segment_height();
    const std::uint64_t odd = blueprint.direction(swath).even ? 1 : 0;
    for (std::size_t j = nozzle_start; j < nozzle_end && j < nozzles; ++j) {
      const std::size_t q = j / segment;
      if (schedule_row[q] == kIdleSegment) continue;
      const std::int64_t block = segment_block(swath, q, blueprint.segment_count());
      const std::uint64_t base = block > 0 ? static_cast<std::uint64_t>(block) * segment : 0;
      result.column[j] = 2 * (base + j % segment) + odd;
      result.active[j] = true;
    }
  }
  return result;
}

std::optional<std::uint64_t> raster_row(std::uint64_t y, std::uint64_t job_height,
                                        std::uint64_t raster_height, std::int32_t voffset,
                                        bool reversed) {
  // |voffset| in 64 bits: −2^31 has no 32-bit absolute value.
  const auto gap = static_cast<std::uint64_t>(std::llabs(static_cast<long long>(voffset)));
  std::uint64_t r;
  if (voffset >= 0) {
    // Blank when y ≥ job height − gap, written so that a gap above the
    // height blanks every row instead of wrapping.
    if (gap >= job_height || y >= job_height - gap) return std::nullopt;
    r = y;
  } else {
    if (y < gap) return std::nullopt;
    r = y - gap;
  }
  if (r >= raster_height) return std::nullopt;  // not reached for the blueprint's heights
  return reversed ? raster_height - 1 - r : r;
}

namespace {

// Records row y of a region's positions: raster row `row` at the column of each active nozzle,
// 0 at the others and, for a blank row, everywhere. Nothing when the region keeps no positions.
void record_positions(Region& region, std::size_t y, std::optional<std::uint64_t> row,
                      const NozzleColumns& columns) {
  if (region.positions.height() == 0) return;
  const std::span<RasterPosition> positions = region.positions.row(y);
  if (!row) {
    std::fill(positions.begin(), positions.end(), RasterPosition{});
    return;
  }
  const std::uint64_t r = *row;
  for (std::size_t j = 0; j < positions.size(); ++j) {
    positions[j] = columns.active[j] ? RasterPosition{r, columns.column[j]} : RasterPosition{};
  }
}

}  // namespace

void ReadSourceOperation::run(Region& region) const {
  if (path_ == ProcessingPath::kFast) {
    run_fast(region);
  } else {
    run_reference(region);
  }
}

void ReadSourceOperation::run_reference(Region& region) const {
  const Blueprint& blueprint = *blueprint_;
  const tintra3::Sampler& sampler = *device_->sampler;
  const std::size_t nozzles = region.dots.width();

  // The job column of every nozzle, or none for a nozzle whose segment is idle
  // in this swath.
  const NozzleColumns columns = nozzle_columns(blueprint, schedule_row_, swath_,
                                               region.nozzle_start, region.nozzle_end, nozzles);

  for (std::size_t i = 0; i < region.row_count(); ++i) {
    const std::optional<std::uint64_t> row =
        raster_row(region.row_start + i, blueprint.height(), raster_height_, blueprint.voffset(),
                   direction_.bottom_up);
    record_positions(region, i, row, columns);
    if (!row) continue;
    const std::uint64_t r = *row;

    const std::span<std::uint8_t> dots = region.dots.row(i);
    for (std::size_t j = 0; j < nozzles; ++j) {
      if (!columns.active[j]) continue;
      const std::uint64_t x = columns.column[j];
      std::uint8_t dot = 0;
      for (std::size_t g = 0; g < group_count_; ++g) {
        const InkGroup& group = groups_[g];
        if (group.covers(x)) {
          dot = static_cast<std::uint8_t>(dot | (sampler.sample(r, x - group.lead) & group.mask));
        }
      }
      dots[j] = dot;
    }
  }
}

// Per-thread storage of the fast path, reused from region to region.
struct ReadSourceOperation::FastScratch {
  std::vector<std::uint64_t> raster_columns;  // every raster column some ink group needs
  std::array<std::array<std::int32_t, kHeadNozzles>, kInkCount> column_of{};  // per group, nozzle
  tintra3::SampleColumns prepared;
  std::vector<tintra3::InkValues> values;
  std::vector<std::uint8_t> column_dots;  // the screened dot byte of each raster column
  // Whether the region's nozzles, all active and computed, take their dots from one group at
  // adjacent raster columns, the first at column_dots[direct_first] (one-pass swaths whose
  // inks share their image): a row's dots are then a copy.
  bool direct = false;
  std::size_t direct_first = 0;
};

// Multi-pass: each segment's bytes may already be known from an earlier swath over the same
// columns (kRead), or are to be kept for the later ones (kFill).
struct ReadSourceOperation::SegmentLeases {
  std::size_t segments = 0;
  std::array<DotCache::Lease, kHeadNozzles> lease;  // per segment
  std::array<bool, kHeadNozzles> computed;          // per nozzle: false where a tile is read
};

void ReadSourceOperation::run_fast(Region& region) const {
  thread_local FastScratch scratch;
  const std::size_t nozzles = region.dots.width();
  const NozzleColumns columns = nozzle_columns(*blueprint_, schedule_row_, swath_,
                                               region.nozzle_start, region.nozzle_end, nozzles);
  const SegmentLeases leases = lease_segments(region);
  prepare_raster_columns(columns, leases.computed, nozzles, scratch);
  sample_rows(columns, leases.computed, scratch, region);
  exchange_segments(leases, region);
}

ReadSourceOperation::SegmentLeases ReadSourceOperation::lease_segments(const Region& region) const {
  const Blueprint& blueprint = *blueprint_;
  const std::uint32_t segment = blueprint.segment_height();
  SegmentLeases leases;
  leases.segments = dot_cache_ ? kHeadNozzles / segment : 0;
  leases.computed.fill(true);
  // Only a region of all nozzles over the whole schedule row lines its segments up with tiles.
  if (leases.segments == 0 || region.nozzle_start != 0 || region.nozzle_end != kHeadNozzles ||
      region.dots.width() != kHeadNozzles || segment * blueprint.schedule_rows() != kHeadNozzles) {
    return leases;
  }
  for (std::size_t q = 0; q < leases.segments; ++q) {
    if (schedule_row_[q] == kIdleSegment) continue;
    // Not negative for an active segment.
    const std::int64_t block = segment_block(swath_, q, blueprint.segment_count());
    if (block < 0) continue;
    DotCache::Lease& lease = leases.lease[q];
    lease = dot_cache_->acquire(static_cast<std::uint64_t>(block), direction_.even ? 1 : 0,
                                region.index, region.row_count(), segment);
    if (lease.role == DotCache::Role::kRead) {
      std::fill_n(leases.computed.begin() + static_cast<std::ptrdiff_t>(q * segment), segment,
                  false);
    }
  }
  return leases;
}

void ReadSourceOperation::prepare_raster_columns(const NozzleColumns& columns,
                                                 const std::array<bool, kHeadNozzles>& computed,
                                                 std::size_t nozzles, FastScratch& scratch) const {
  // The raster columns of the region: those of every ink group at every active nozzle that is
  // computed here, each once. The row changes from row to row; the columns stay, so they are
  // prepared once.
  std::vector<std::uint64_t>& raster = scratch.raster_columns;
  raster.clear();
  for (std::size_t j = 0; j < nozzles; ++j) {
    if (!columns.active[j] || !computed[j]) continue;
    const std::uint64_t x = columns.column[j];
    for (std::size_t g = 0; g < group_count_; ++g) {
      if (groups_[g].covers(x)) raster.push_back(x - groups_[g].lead);
    }
  }
  std::sort(raster.begin(), raster.end());
  raster.erase(std::unique(raster.begin(), raster.end()), raster.end());

  // Where each group finds the raster column of each nozzle.
  for (std::size_t g = 0; g < group_count_; ++g) {
    for (std::size_t j = 0; j < nozzles; ++j) {
      std::int32_t at = kNoRasterColumn;
      const std::uint64_t x = columns.column[j];
      if (columns.active[j] && computed[j] && groups_[g].covers(x)) {
        at = static_cast<std::int32_t>(
            std::lower_bound(raster.begin(), raster.end(), x - groups_[g].lead) - raster.begin());
      }
      scratch.column_of[g][j] = at;
    }
  }

  scratch.direct = group_count_ == 1 && nozzles > 0 && scratch.column_of[0][0] != kNoRasterColumn;
  for (std::size_t j = 1; j < nozzles && scratch.direct; ++j) {
    scratch.direct =
        scratch.column_of[0][j] == scratch.column_of[0][0] + static_cast<std::int32_t>(j);
  }
  scratch.direct_first = scratch.direct ? static_cast<std::size_t>(scratch.column_of[0][0]) : 0;

  device_->sampler->prepare_columns(raster, scratch.prepared);
  scratch.values.resize(raster.size());
  scratch.column_dots.resize(raster.size());
}

namespace {

// Asks for the threshold cells of raster row `r` at `columns` (sorted) ahead of their use: the
// matrix's rows lie 4 KiB apart, a stride that the processor's prefetchers do not follow, and
// the colour table's lookups push them out of the caches. Every eighth column and the last
// cover every 64-byte line of the cells whether the columns are adjacent or every other one.
// Always inlined: g++ takes a function that only prefetches for one without effects, and drops
// the calls to it.
[[gnu::always_inline]] inline void prefetch_thresholds(std::uint64_t r,
                                                       std::span<const std::uint64_t> columns) {
  if (columns.empty()) return;
  for (std::size_t k = 0; k < columns.size(); k += 8) {
    __builtin_prefetch(tintra3::ThresholdMatrix::cell(r, columns[k]));
  }
  __builtin_prefetch(tintra3::ThresholdMatrix::cell(r, columns.back()));
}

}  // namespace

void ReadSourceOperation::sample_rows(const NozzleColumns& columns,
                                      const std::array<bool, kHeadNozzles>& computed,
                                      FastScratch& scratch, Region& region) const {
  const Blueprint& blueprint = *blueprint_;
  const std::size_t nozzles = region.dots.width();
  // Held in locals: a stored dot byte may alias any member or vector field, which the compiler
  // would otherwise load again for every nozzle.
  const std::size_t group_count = group_count_;
  const std::span<const std::uint8_t> column_dots = scratch.column_dots;
  const auto raster_row_of = [&](std::size_t i) {
    return raster_row(region.row_start + i, blueprint.height(), raster_height_, blueprint.voffset(),
                      direction_.bottom_up);
  };
  std::optional<std::uint64_t> next = raster_row_of(0);
  for (std::size_t i = 0; i < region.row_count(); ++i) {
    const std::optional<std::uint64_t> row = next;
    next = i + 1 < region.row_count() ? raster_row_of(i + 1) : std::nullopt;
    if (next) prefetch_thresholds(*next, scratch.raster_columns);
    record_positions(region, i, row, columns);
    if (!row) continue;
    screen_raster_row(*row, next, scratch);

    const std::span<std::uint8_t> dots = region.dots.row(i);
    if (scratch.direct) {
      const std::uint8_t* from = column_dots.data() + scratch.direct_first;
      const std::uint8_t mask = groups_[0].mask;
      for (std::size_t j = 0; j < nozzles; ++j) dots[j] = from[j] & mask;
      continue;
    }
    // Each computed nozzle takes, from each group that covers it, the group's inks' bits.
    for (std::size_t j = 0; j < nozzles; ++j) {
      if (!columns.active[j] || !computed[j]) continue;
      std::uint8_t dot = 0;
      for (std::size_t g = 0; g < group_count; ++g) {
        const std::int32_t at = scratch.column_of[g][j];
        if (at != kNoRasterColumn) {
          dot = static_cast<std::uint8_t>(dot | (column_dots[at] & groups_[g].mask));
        }
      }
      dots[j] = dot;
    }
  }
}

void ReadSourceOperation::screen_raster_row(std::uint64_t r, std::optional<std::uint64_t> next,
                                            FastScratch& scratch) const {
  if (scratch.raster_columns.empty()) return;
  const tintra3::Sampler& sampler = *device_->sampler;
  sampler.ink_values_row(r, scratch.prepared, scratch.values, next);
  // The screen of every raster column in vector lanes: the same bytes as tintra3::screen.
  const tintra3::RowKernels& kernels =
      scratch.prepared.kernels ? *scratch.prepared.kernels : tintra3::row_kernels();
  static_assert(sizeof(tintra3::InkValues) == kInkCount);
  kernels.screen_row(reinterpret_cast<const std::uint8_t*>(scratch.values.data()),
                     scratch.raster_columns.data(), scratch.raster_columns.size(),
                     tintra3::ThresholdMatrix::cell(r, 0),
                     tintra3::screen_keep(sampler.no_filter()), scratch.column_dots.data());
}

void ReadSourceOperation::exchange_segments(const SegmentLeases& leases, Region& region) const {
  // Copy the kept segments in and out; blank rows are 0 in both.
  const std::uint32_t segment = blueprint_->segment_height();
  for (std::size_t q = 0; q < leases.segments; ++q) {
    const DotCache::Lease& lease = leases.lease[q];
    if (!lease.tile) continue;
    std::uint8_t* tile = lease.tile->dots.data();
    for (std::size_t i = 0; i < region.row_count(); ++i) {
      std::uint8_t* dots = region.dots.row(i).data() + q * segment;
      if (lease.role == DotCache::Role::kRead) {
        std::copy_n(tile + i * segment, segment, dots);
      } else {
        std::copy_n(dots, segment, tile + i * segment);
      }
    }
    if (lease.role == DotCache::Role::kFill) dot_cache_->publish(lease.tile);
  }
}

}  // namespace engine::velmora::operations
