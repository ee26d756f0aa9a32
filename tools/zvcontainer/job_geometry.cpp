/*
 * Turns a job's metadata, plus a vertical offset supplied by the caller, into a checked geometry.
 * from() refuses heights, offsets and pass counts that do not fit, and only then builds the
 * blueprint and compares its swath count with the stated one. columns() and raster_row() answer
 * from the stored blueprint and raster height, and make no range checks of their own.
 */
#include "zvcontainer/job_geometry.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "velmora/job_limits.hpp"
#include "zvcontainer/head_images.hpp"

namespace zvcontainer {

namespace {

// Ties every refusal in from() to the metadata entry, even the one about the offset, which the
// caller supplies.
ReadError metadata_error(std::string message) {
  return ReadError::in_entry(std::string(kMetadataEntry), std::nullopt, std::move(message));
}

}  // namespace

std::expected<JobGeometry, ReadError> JobGeometry::from(const zorvane::JobMetadata& metadata,
                                                        std::int32_t voffset) {
  // The tallest image the bitmap writer makes is the tallest job the pipeline lays out
  // (velmora::kMaxJobHeight): one limit for both.
  if (metadata.height > HeadImages::kMaxHeight) {
    return std::unexpected(metadata_error(fmt::format(
        "member `height`: expected at most {} rows, the tallest image a head file can hold, "
        "found {}",
        HeadImages::kMaxHeight, metadata.height)));
  }
  // A bidirectional job is |voffset| rows taller than its print raster.
  const auto gap = static_cast<std::uint64_t>(std::llabs(static_cast<long long>(voffset)));
  // The offset's sign does not matter here: height 1000 with voffset -40 gives a gap of 40 and 960
  // raster rows. A gap equal to the height passes and leaves 0 rows. One-way jobs keep the full
  // height.
  std::uint64_t raster_height = metadata.height;
  if (metadata.bidirectional) {
    if (gap > metadata.height) {
      return std::unexpected(metadata_error(
          fmt::format("a vertical offset of {} does not fit the job height of {} rows", voffset,
                      metadata.height)));
    }
    raster_height -= gap;
  }
  // The pipeline's own limits, which no job it wrote can break.
  if (!engine::velmora::is_supported_pass_count(metadata.pass_count)) {
    return std::unexpected(metadata_error(
        fmt::format("the pipeline cannot lay out this job: passes must be 1, 2, 4, 8, 16, 32 or "
                    "64, not {}",
                    metadata.pass_count)));
  }
  // Takes the reduced raster height, not metadata.height. The pass count is narrowed only after
  // the check above has accepted it.
  auto blueprint = engine::velmora::Blueprint::create(
      static_cast<std::uint32_t>(metadata.pass_count), metadata.width, raster_height,
      metadata.bidirectional, voffset);
  if (blueprint.swath_count() != metadata.swath_count) {
    return std::unexpected(metadata_error(fmt::format(
        "member `swath_count`: expected {}, the swaths of a job {} dots wide in {} pass{}, "
        "found {}",
        blueprint.swath_count(), metadata.width, metadata.pass_count,
        metadata.pass_count == 1 ? "" : "es", metadata.swath_count)));
  }
  return JobGeometry(std::move(blueprint), metadata.width, raster_height);
}

engine::velmora::operations::NozzleColumns JobGeometry::columns(std::uint64_t swath) const {
  return engine::velmora::operations::nozzle_columns(blueprint_, blueprint_.row_for_swath(swath),
                                                     swath, 0, engine::velmora::kHeadNozzles,
                                                     engine::velmora::kHeadNozzles);
}

// Needs both heights, the blueprint's and the raster's, because they can differ in a bidirectional
// job. The swath's direction decides which way y is read.
std::optional<std::uint64_t> JobGeometry::raster_row(std::uint64_t swath, std::uint64_t y) const {
  return engine::velmora::operations::raster_row(y, blueprint_.height(), raster_height_,
                                                 blueprint_.voffset(),
                                                 blueprint_.direction(swath).bottom_up);
}

}  // namespace zvcontainer
