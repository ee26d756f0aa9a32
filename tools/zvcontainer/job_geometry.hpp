// JobGeometry: the geometry of the job a container holds, rebuilt with the pipeline's own
// Blueprint (its schedule and the way each swath travels) and read_source mapping from what
// metadata.json states (width, height, passes, direction) and the vertical offset, which
// metadata.json does not carry. It places a dot of a head file back where the pipeline sampled
// it: at a print-raster row and a job column.
//
// Immutable after from(); its functions may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "velmora/blueprint.hpp"
#include "velmora/operations/read_source.hpp"
#include "zvcontainer/metadata_reader.hpp"
#include "zvcontainer/read_error.hpp"

namespace zvcontainer {

class JobGeometry {
 public:
  // Fails when the metadata states a job the pipeline cannot have made: an unsupported pass
  // count, a height a head image cannot hold, a vertical offset beyond a bidirectional job's
  // height, or a swath count other than the blueprint's for that width and pass count.
  static std::expected<JobGeometry, ReadError> from(const zorvane::JobMetadata& metadata,
                                                    std::int32_t voffset);

  const engine::velmora::Blueprint& blueprint() const { return blueprint_; }
  std::uint64_t width() const { return width_; }                  // job columns
  std::uint64_t raster_height() const { return raster_height_; }  // print-raster rows

  // The job columns of the 128 nozzles in swath `swath`.
  engine::velmora::operations::NozzleColumns columns(std::uint64_t swath) const;
  // The print-raster row that row `y` of swath `swath`'s image shows, if any.
  std::optional<std::uint64_t> raster_row(std::uint64_t swath, std::uint64_t y) const;

 private:
  JobGeometry(engine::velmora::Blueprint blueprint, std::uint64_t width,
              std::uint64_t raster_height)
      : blueprint_(std::move(blueprint)), width_(width), raster_height_(raster_height) {}

  engine::velmora::Blueprint blueprint_;
  std::uint64_t width_;
  std::uint64_t raster_height_;
};

}  // namespace zvcontainer
