// The container inspector's job geometry against the pipeline's: a job laid out by velmora (the
// job model, the device and the swath's own read_source) and the same job rebuilt by JobGeometry
// from what its metadata.json states put every nozzle of every swath at the same print position,
// for swaths of both parities, in one-way and bidirectional jobs of one pass and several.
#include "zvcontainer/job_geometry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "../support/temp_dir.hpp"
#include "primitive/image_buffer.hpp"
#include "tintra3/device.hpp"
#include "velmora/bitmap.hpp"
#include "velmora/job.hpp"
#include "velmora/region.hpp"

namespace zvcontainer {
namespace {

using engine::velmora::RasterPosition;
using engine::velmora::Region;

constexpr std::uint64_t kImageWidth = 600;
constexpr std::uint64_t kImageHeight = 9;

TEST(JobGeometryTest, PlacesEveryNozzleWhereThePipelineSampled) {
  const engine::test::ScopedTmpdir tmpdir;  // the devices' scratch directories
  struct Case {
    std::int32_t passes;
    bool bidirectional;
    std::int32_t voffset;
  };
  const Case cases[] = {{1, false, 0}, {1, true, 0}, {1, true, -3},
                        {2, false, 2}, {2, true, 3}, {4, true, -2}};
  const auto image = std::make_shared<const engine::primitive::ImageBuffer>(
      engine::primitive::ColorType::CMYK, kImageWidth, kImageHeight,
      std::vector<std::uint8_t>(kImageWidth * kImageHeight * 4, 255));
  for (const Case& c : cases) {
    engine::ProcessImage request;
    request.output_path = "/out/job.zv";
    engine::ProcessingParameters& p = request.parameters;
    p.intensities = {100, 100, 100, 100};
    p.offsets = {0, 3, 3, 1, c.voffset};
    p.general.dpi = 370;
    p.general.vdpi = 370;
    p.general.passes = c.passes;
    p.general.bidirectional = c.bidirectional;
    auto job = engine::velmora::Job::create(request, kImageWidth, kImageHeight);
    ASSERT_TRUE(job.has_value()) << job.error().to_string();
    auto device =
        engine::tintra3::set_up_device(image, kImageWidth, kImageHeight, (*job)->device_config());
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    const engine::velmora::Blueprint& blueprint = *(*job)->blueprint();

    // What metadata.json states of the job, and the vertical offset it does not carry.
    const zorvane::JobDescription description = (*job)->description();
    zorvane::JobMetadata metadata;
    metadata.width = description.width;
    metadata.height = description.height;
    metadata.pass_count = description.passes;
    metadata.bidirectional = description.bidirectional;
    metadata.swath_count = blueprint.swath_count();
    const auto geometry = JobGeometry::from(metadata, c.voffset);
    ASSERT_TRUE(geometry.has_value()) << geometry.error().to_string();
    ASSERT_GE(blueprint.swath_count(), 4u);

    std::uint64_t bottom_up_swaths = 0, even_swaths = 0, placed = 0;
    for (std::uint64_t s = 0; s < blueprint.swath_count(); ++s) {
      Region region = Region::create(s, 0, 0, blueprint.height());
      const auto swath = (*job)->swath_job(s, {.device = *device});
      swath->operations.front()->run(region);  // read_source
      const engine::velmora::operations::NozzleColumns columns = geometry->columns(s);
      std::optional<std::uint64_t> first_row, last_row;
      for (std::uint64_t y = 0; y < region.row_count(); ++y) {
        const std::optional<std::uint64_t> row = geometry->raster_row(s, y);
        for (std::size_t j = 0; j < engine::velmora::kHeadNozzles; ++j) {
          const RasterPosition at = region.positions.get(j, y);
          if (row && columns.active[j]) {
            ASSERT_EQ(at, (RasterPosition{*row, columns.column[j]}))
                << "passes " << c.passes << " bidirectional " << c.bidirectional << " voffset "
                << c.voffset << " swath " << s << " row " << y << " nozzle " << j;
            ++placed;
          } else {
            ASSERT_EQ(at, RasterPosition{}) << "swath " << s << " row " << y << " nozzle " << j;
          }
        }
        if (row) {
          if (!first_row) first_row = row;
          last_row = row;
        }
      }
      // The raster rows the swath shows, top to bottom of its image: falling when it runs
      // bottom up.
      ASSERT_TRUE(first_row && last_row);
      if (*first_row > *last_row) ++bottom_up_swaths;
      if (s % 2 == 0) ++even_swaths;
    }
    EXPECT_EQ(bottom_up_swaths, c.bidirectional ? even_swaths : 0)
        << "passes " << c.passes << " bidirectional " << c.bidirectional;
    EXPECT_GT(placed, 1000u);
  }
}

// The tallest job the inspector accepts is the tallest image the bitmap writer makes, one row more
// is refused at the metadata's height, one-way or bidirectional.
TEST(JobGeometryTest, HeightLimitIsTheBitmapWritersOwn) {
  constexpr std::uint64_t kMax = engine::velmora::Bitmap::kMaxHeight;
  struct Case {
    std::uint64_t height;
    bool bidirectional;
    std::int32_t voffset;
    bool accepted;
  };
  for (const Case& c : {Case{kMax, false, 0, true}, Case{kMax, true, -7, true},
                        Case{kMax + 1, false, 0, false}, Case{kMax + 1, true, 5, false}}) {
    zorvane::JobMetadata metadata;
    metadata.width = 1000;
    metadata.height = c.height;
    metadata.pass_count = 2;
    metadata.bidirectional = c.bidirectional;
    metadata.swath_count =
        engine::velmora::Blueprint::create(2, 1000, c.height, false, 0).swath_count();
    const auto geometry = JobGeometry::from(metadata, c.voffset);
    EXPECT_EQ(geometry.has_value(), c.accepted) << c.height;
    if (!geometry) {
      EXPECT_EQ(geometry.error().to_string(),
                fmt::format("metadata.json: member `height`: expected at most {} rows, the "
                            "tallest image a head file can hold, found {}",
                            kMax, c.height));
    } else {
      EXPECT_EQ(geometry->raster_height(), kMax - (c.bidirectional ? 7 : 0));
    }
  }
}

}  // namespace
}  // namespace zvcontainer
