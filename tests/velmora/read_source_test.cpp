#include "velmora/operations/read_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "lib/base/print_constants.hpp"
#include "tintra3/device.hpp"
#include "velmora/operations/pass_mask.hpp"
#include "velmora/pass_table.hpp"
#include "velmora/print_raster.hpp"

namespace engine::velmora {
namespace {

using operations::PassMaskOperation;
using operations::ReadSourceOperation;
using primitive::ColorType;
using primitive::ImageBuffer;
using primitive::SharedImage;

// A CMYK image whose channels are 255 (or 0 where `sparse` draws so), at 370 dpi both ways, so
// that print positions are image pixels.
SharedImage cmyk_image(std::uint64_t width, std::uint64_t height, bool sparse, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> data(width * height * 4, 255);
  if (sparse) {
    for (auto& byte : data) byte = rng() % 3 == 0 ? 255 : 0;
  }
  return std::make_shared<const ImageBuffer>(ColorType::CMYK, width, height, std::move(data));
}

struct Job {
  std::shared_ptr<const tintra3::Device> device;
  std::shared_ptr<const Blueprint> blueprint;
  PrintRaster raster;
  bool bidirectional = false;

  ReadSourceOperation read_source(std::uint64_t swath) const {
    return ReadSourceOperation(device, blueprint, raster, blueprint->row_for_swath(swath), swath);
  }
  // Rows row_start to row_end − 1 of swath `swath` after read_source.
  Region read(std::uint64_t swath, std::uint64_t row_start, std::uint64_t row_end) const {
    Region region = Region::create(swath, 0, row_start, row_end);
    read_source(swath).run(region);
    return region;
  }
  Region read(std::uint64_t swath) const { return read(swath, 0, blueprint->height()); }

  // The raster row that job row y of swath s shows, or none for a blank row: the job rows are
  // the raster rows shifted down by a negative offset (blank rows first) or followed by blank
  // rows for a positive one, mirrored in the reversed swaths.
  std::optional<std::uint64_t> raster_row(std::uint64_t s, std::uint64_t y) const {
    const std::int64_t shifted = blueprint->voffset() < 0
                                     ? static_cast<std::int64_t>(y) + blueprint->voffset()
                                     : static_cast<std::int64_t>(y);
    const auto height = static_cast<std::int64_t>(blueprint->height());
    const std::int64_t shown = blueprint->voffset() < 0 ? height : height - blueprint->voffset();
    if (shifted < 0 || static_cast<std::int64_t>(y) >= shown) return std::nullopt;
    const auto r = static_cast<std::uint64_t>(shifted);
    return bidirectional && s % 2 == 0 ? raster.print_size.height - 1 - r : r;
  }

  // The dot byte of job column x at raster row r, made the plain way: one sampler call per ink
  // at the ink's own column, keeping that ink's bit.
  std::uint8_t expected_dot(std::uint64_t r, std::uint64_t x) const {
    std::uint8_t dot = 0;
    for (unsigned k = 0; k < kInkCount; ++k) {
      const auto lead = static_cast<std::uint64_t>(raster.margins[k].lead);
      const auto lag = static_cast<std::uint64_t>(raster.margins[k].lag);
      if (x >= lead && x < raster.job_width - lag) {
        dot |= static_cast<std::uint8_t>(device->sampler->sample(r, x - lead) & (1u << k));
      }
    }
    return dot;
  }
};

Job make_job(SharedImage image, std::int32_t passes,
             std::array<std::int32_t, kInkCount> offsets = {}, bool bidirectional = false,
             std::int32_t voffset = 0) {
  ProcessingParameters parameters;
  parameters.offsets = {offsets[0], offsets[1], offsets[2], offsets[3], voffset};
  parameters.general.hcalibration = 1.0;
  parameters.general.dpi = 370;
  parameters.general.vdpi = 370;
  const std::uint64_t width = image->width(), height = image->height();
  const PrintRaster raster = PrintRaster::of(width, height, parameters);
  tintra3::DeviceConfig config;
  config.intensities = {100, 100, 100, 100};
  config.icc_transformation = false;  // CMYK passes through unconverted
  config.no_filter = 2;               // a dot wherever an ink is not 0
  config.print_size = raster.print_size;
  auto device = tintra3::set_up_device(std::move(image), width, height, config);
  EXPECT_TRUE(device.has_value()) << device.error().to_string();
  auto blueprint = std::make_shared<const Blueprint>(
      Blueprint::create(static_cast<std::uint32_t>(passes), raster.job_width,
                        raster.print_size.height, bidirectional, voffset));
  return Job{*device, std::move(blueprint), raster, bidirectional};
}

constexpr std::optional<std::uint64_t> kIdle = std::nullopt;

TEST(ReadSource, NozzleColumns) {
  struct Case {
    std::int32_t passes;
    std::uint64_t swath;
    std::size_t nozzle;
    std::optional<std::uint64_t> column;
  };
  const std::vector<Case> cases = {
      // Single pass: 128 adjacent columns; swath 0 prints with all nozzles although its
      // schedule row leaves the first segment idle.
      {1, 2, 0, 256},
      {1, 2, 127, 383},
      {1, 0, 0, 0},
      {1, 0, 63, 63},
      {1, 0, 64, 64},
      // Two passes (segments of 32): swath 3 prints even columns, swath 4 odd ones.
      {2, 3, 0, 0},
      {2, 3, 31, 62},
      {2, 3, 96, 192},
      {2, 3, 127, 254},
      {2, 3, 32, 64},
      {2, 4, 0, 65},
      {2, 4, 31, 127},
      // Swath 0 (row −1, −1, −1, 0): only nozzles 96..127 print, at 1, 3, ..., 63.
      {2, 0, 0, kIdle},
      {2, 0, 95, kIdle},
      {2, 0, 96, 1},
      {2, 0, 127, 63}};
  std::map<std::int32_t, Job> jobs;
  jobs.emplace(1, make_job(cmyk_image(600, 3, false), 1));
  jobs.emplace(2, make_job(cmyk_image(600, 3, false), 2));
  for (const Case& c : cases) {
    const Job& job = jobs.at(c.passes);
    const Region region = job.read(c.swath);
    // Row 1 of the region shows raster row 1, so a written position is never (0, 0).
    const RasterPosition at = region.positions.get(c.nozzle, 1);
    const std::uint8_t dot = region.dots.get(c.nozzle, 1);
    if (c.column) {
      EXPECT_EQ(at, (RasterPosition{1, *c.column}))
          << "passes " << c.passes << " swath " << c.swath << " nozzle " << c.nozzle;
      EXPECT_EQ(dot, 0x0F);
    } else {
      EXPECT_EQ(at, RasterPosition{}) << "swath " << c.swath << " nozzle " << c.nozzle;
      EXPECT_EQ(dot, 0);
    }
  }
}

TEST(ReadSource, RowsFollowTheVerticalOffsetAndReversedSwaths) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    bool bidirectional;
    std::int32_t voffset;
    std::uint64_t swath;  // even swaths of bidirectional jobs are reversed
    std::uint64_t job_row;
    std::optional<std::uint64_t> raster_row;  // none: the row stays blank
  };
  const std::vector<Case> cases = {
      {false, 0, 0, 0, 0},
      {false, 0, 0, 9, 9},
      {true, 0, 0, 0, 9},
      {true, 0, 1, 0, 0},
      {true, 0, 2, 9, 0},
      // voffset −3, H = 10: three blank rows first.
      {true, -3, 1, 0, kIdle},
      {true, -3, 1, 2, kIdle},
      {true, -3, 1, 3, 0},
      {true, -3, 0, 3, 9},
      {true, -3, 1, 12, 9},
      {true, -3, 0, 12, 0},
      // voffset 4, H = 10: four blank rows last.
      {true, 4, 1, 0, 0},
      {true, 4, 1, 9, 9},
      {true, 4, 1, 10, kIdle},
      {true, 4, 1, 13, kIdle},
      {true, 4, 0, 9, 0},
      // Not bidirectional: the height stays 10 and the offset blanks rows at one end.
      {false, 5, 0, 4, 4},
      {false, 5, 0, 5, kIdle},
      {false, 5, 1, 9, kIdle},
      {false, -5, 0, 4, kIdle},
      {false, -5, 0, 5, 0},
      {false, -5, 1, 9, 4},
      // An offset beyond the height blanks everything instead of wrapping.
      {false, 100, 0, 0, kIdle},
      {false, 100, 0, 9, kIdle},
      {false, kMin, 0, 0, kIdle},
      {false, kMin, 0, 9, kIdle},
      {false, std::numeric_limits<std::int32_t>::max(), 0, 3, kIdle}};
  for (const Case& c : cases) {
    const Job job = make_job(cmyk_image(400, 10, false), 1, {}, c.bidirectional, c.voffset);
    const Region region = job.read(c.swath);
    ASSERT_LT(c.job_row, region.row_count());
    for (std::size_t j : {0u, 77u, 127u}) {
      const RasterPosition at = region.positions.get(j, c.job_row);
      const std::uint8_t dot = region.dots.get(j, c.job_row);
      if (c.raster_row) {
        EXPECT_EQ(at, (RasterPosition{*c.raster_row, 128 * c.swath + j}))
            << "voffset " << c.voffset << " swath " << c.swath << " row " << c.job_row;
        EXPECT_EQ(dot, 0x0F);
      } else {
        EXPECT_EQ(at, RasterPosition{}) << "voffset " << c.voffset << " row " << c.job_row;
        EXPECT_EQ(dot, 0);
      }
    }
  }
}

TEST(ReadSource, EachInkIsSampledAtItsOwnColumn) {
  // Offsets cyan 0, magenta 15: cyan has margins (0, 15), magenta (15, 0).
  const Job job = make_job(cmyk_image(300, 6, true), 1, {0, 15, 0, 0});
  const std::uint64_t width = job.raster.job_width;
  ASSERT_EQ(width, 315u);
  const tintra3::Sampler& sampler = *job.device->sampler;
  const Region first = job.read(0);
  for (std::uint64_t r = 0; r < 6; ++r) {
    EXPECT_EQ(first.dots.get(5, r) & 0x3, sampler.sample(r, 5) & 0x1) << r;
  }
  const std::uint64_t last_swath = (width - 1) / 128;
  const Region last = job.read(last_swath);
  const std::size_t nozzle = (width - 1) % 128;
  for (std::uint64_t r = 0; r < 6; ++r) {
    EXPECT_EQ(last.dots.get(nozzle, r) & 0x3, sampler.sample(r, width - 16) & 0x2) << r;
    // Past the job width: no ink, but the position is still recorded.
    EXPECT_EQ(last.dots.get(nozzle + 1, r), 0);
    EXPECT_EQ(last.positions.get(127, r), (RasterPosition{r, 128 * last_swath + 127}));
  }
}

// Every nozzle of every swath against the plain one-call-per-ink rule, with four different
// ink offsets, one and several passes, mirrored swaths and a vertical offset.
TEST(ReadSource, DotsMatchOneSamplerCallPerInk) {
  struct Case {
    std::int32_t passes;
    std::array<std::int32_t, kInkCount> offsets;
    bool bidirectional;
    std::int32_t voffset;
  };
  for (const Case& c : {Case{1, {0, 15, 7, -4}, false, 0}, Case{2, {3, 3, 0, 9}, true, -2},
                        Case{4, {0, 0, 0, 0}, true, 3}, Case{1, {5, 5, 5, 5}, false, -1}}) {
    const Job job =
        make_job(cmyk_image(170, 7, true, 5), c.passes, c.offsets, c.bidirectional, c.voffset);
    std::uint64_t checked = 0;
    for (std::uint64_t s = 0; s < job.blueprint->swath_count(); ++s) {
      const Region region = job.read(s);
      for (std::size_t y = 0; y < region.row_count(); ++y) {
        for (std::size_t j = 0; j < 128; ++j) {
          const RasterPosition at = region.positions.get(j, y);
          if (at == RasterPosition{}) continue;  // blank or idle (or raster (0, 0), dot 0)
          ASSERT_EQ(region.dots.get(j, y), job.expected_dot(at.row, at.column))
              << "passes " << c.passes << " swath " << s << " nozzle " << j << " row " << y;
          ++checked;
        }
      }
    }
    EXPECT_GT(checked, 1000u);
  }
}

// Over all swaths that pass over a job column, each dot that read_source produces survives
// pass_mask in exactly one of them. Compared in raster coordinates (row, column): mirrored
// swaths show a raster row at another job row. Only columns that receive all their passes
// qualify (the last columns of a job may not).
TEST(ReadSource, MultiPassDotsSurviveInExactlyOneSwath) {
  struct Case {
    std::int32_t passes;
    bool bidirectional;
    std::int32_t voffset;
  };
  for (const Case& c :
       {Case{2, false, 0}, Case{2, true, -3}, Case{4, true, 2}, Case{8, false, 1}}) {
    const Job job =
        make_job(cmyk_image(400, 9, true, 11), c.passes, {0, 2, 2, 1}, c.bidirectional, c.voffset);
    Rng rng(static_cast<std::uint64_t>(c.passes));
    const std::shared_ptr<const PassTable> table = PassTable::generate(c.passes, rng);
    using Dot = std::tuple<std::uint64_t, std::uint64_t, unsigned>;  // raster row, column, ink
    std::map<Dot, int> produced, survived;
    std::map<std::uint64_t, std::multiset<std::int32_t>> passes_of_column;
    for (std::uint64_t s = 0; s < job.blueprint->swath_count(); ++s) {
      const auto row = job.blueprint->row_for_swath(s);
      Region region = job.read(s);
      const Region before = region;
      PassMaskOperation(job.blueprint, table, row).run(region);
      const std::uint32_t segment = job.blueprint->segment_height();
      std::set<std::uint64_t> columns_in_swath;
      for (std::size_t y = 0; y < region.row_count(); ++y) {
        const std::optional<std::uint64_t> r = job.raster_row(s, y);
        if (!r) continue;  // a blank job row
        for (std::size_t j = 0; j < 128; ++j) {
          if (row[j / segment] == kIdleSegment) continue;
          const std::uint64_t column = region.positions.get(j, y).column;
          ASSERT_EQ(region.positions.get(j, y).row, *r) << "swath " << s << " job row " << y;
          if (columns_in_swath.insert(column).second) {
            passes_of_column[column].insert(row[j / segment]);
          }
          for (unsigned k = 0; k < kInkCount; ++k) {
            const Dot dot{*r, column, k};
            const bool read = before.dots.get(j, y) >> k & 1;
            const bool kept = region.dots.get(j, y) >> k & 1;
            if (read) ++produced[dot];
            if (kept) ++survived[dot];
            EXPECT_TRUE(read || !kept) << "pass_mask only clears dots";
          }
        }
      }
    }
    std::set<std::int32_t> all_passes;
    for (std::int32_t p = 0; p < c.passes; ++p) all_passes.insert(p);
    std::set<std::uint64_t> qualifying;
    for (const auto& [column, passes] : passes_of_column) {
      // A column qualifies when the swaths over it carried every pass, each exactly once.
      if (std::set<std::int32_t>(passes.begin(), passes.end()) != all_passes) continue;
      ASSERT_EQ(passes.size(), all_passes.size()) << "column " << column;
      qualifying.insert(column);
    }
    std::uint64_t dots = 0;
    for (const auto& [dot, times] : produced) {
      if (!qualifying.contains(std::get<1>(dot))) continue;
      ++dots;
      EXPECT_EQ(times, c.passes) << "every pass samples the same dot";
      EXPECT_EQ(survived[dot], 1) << "passes " << c.passes << " raster row " << std::get<0>(dot)
                                  << " column " << std::get<1>(dot) << " ink " << std::get<2>(dot);
    }
    EXPECT_GT(qualifying.size(), 300u) << "passes " << c.passes;
    EXPECT_GT(dots, 1000u);
  }
}

// Regions reuse the buffers of written ones: read_source writes every position of a region
// whatever it held before (0 where no nozzle prints: blank rows, idle segments, past the job
// width), and a region without positions (a swath that reads none) gets the same dots and no
// positions; on both paths, one and several passes, with blank rows.
TEST(ReadSource, WritesEveryPositionOfReusedBuffersOrNone) {
  struct Case {
    std::int32_t passes;
    std::array<std::int32_t, kInkCount> offsets;
    bool bidirectional;
    std::int32_t voffset;
  };
  for (const ProcessingPath path : {ProcessingPath::kFast, ProcessingPath::kReference}) {
    for (const Case& c : {Case{1, {0, 0, 0, 0}, false, 2}, Case{1, {0, 15, 7, 0}, true, -3},
                          Case{2, {3, 3, 0, 9}, true, -2}, Case{4, {0, 0, 0, 0}, false, 3}}) {
      const Job job =
          make_job(cmyk_image(300, 9, true, 3), c.passes, c.offsets, c.bidirectional, c.voffset);
      for (std::uint64_t s = 0; s < job.blueprint->swath_count(); ++s) {
        SCOPED_TRACE(::testing::Message() << (path == ProcessingPath::kFast ? "fast" : "reference")
                                          << ", passes " << c.passes << ", swath " << s);
        const ReadSourceOperation read_source(job.device, job.blueprint, job.raster,
                                              job.blueprint->row_for_swath(s), s, path);
        Region fresh = Region::create(s, 0, 0, job.blueprint->height());
        read_source.run(fresh);
        Region reused = Region::create(s, 0, 0, job.blueprint->height());
        for (RasterPosition& at : reused.positions.data()) at = {12345, 678};
        read_source.run(reused);
        Region without = Region::create(s, 0, 0, job.blueprint->height());
        without.positions.reshape(0, 0);
        read_source.run(without);
        ASSERT_TRUE(std::ranges::equal(reused.positions.data(), fresh.positions.data()));
        ASSERT_TRUE(std::ranges::equal(reused.dots.data(), fresh.dots.data()));
        ASSERT_TRUE(std::ranges::equal(without.dots.data(), fresh.dots.data()));
        EXPECT_EQ(without.positions.data().size(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace engine::velmora
