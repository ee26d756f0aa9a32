// The print raster that the job model works out once: the print size in dots, each ink's margins
// and the job width, from the image's size and the request.
#include "velmora/print_raster.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace engine::velmora {
namespace {

using tintra3::PrintSize;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Sets only what the raster depends on. The fifth offset, the vertical one, stays 0.
ProcessingParameters parameters_with(std::int32_t dpi, std::int32_t vdpi, double hcalibration,
                                     std::array<std::int32_t, 4> offsets = {}) {
  ProcessingParameters parameters;
  parameters.general.dpi = dpi;
  parameters.general.vdpi = vdpi;
  parameters.general.hcalibration = hcalibration;
  parameters.offsets = {offsets[0], offsets[1], offsets[2], offsets[3], 0};
  return parameters;
}

// The size across is width ÷ 370 × dpi with the calibration factored in, cut to whole dots: 1000
// at 740 dpi and 1.02 gives 2040. Zero, negative and NaN settings give 0 dots in their own
// direction and leave the other untouched; results too large for 64 bits give 2^64 − 1.
TEST(PrintSizeInDotsTest, FollowsTheWrittenOrderAndSaturates) {
  struct Case {
    std::uint64_t width, height;
    std::int32_t dpi, vdpi;
    double hcalibration;
    PrintSize expected;
  };
  const Case cases[] = {
      {1000, 800, 740, 370, 1.0, {2000, 800}},
      {1000, 800, 740, 370, 1.02, {2040, 800}},
      // (1000 ÷ 370) × 1.02 first, then × 370: 1019.99…, where 370 × 1000 × 1.02 ÷ 370 is 1020.
      {370, 370, 1000, 1000, 1.02, {1019, 1000}},
      {1000, 800, 0, 370, 1.0, {0, 800}},
      {1000, 800, 740, 370, 0.0, {0, 800}},
      {1000, 800, 740, -5, 1.0, {2000, 0}},
      {1000, 800, -740, 370, 1.0, {0, 800}},
      {1000, 800, 740, 370, -1.0, {0, 800}},
      {1000, 800, 740, 370, std::nan(""), {0, 800}},
      {1000, 800, 740, 370, 1e300, {kU64Max, 800}},
      {kU64Max, 800, kInt32Max, 370, 1.0, {kU64Max, 800}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(print_size_in_dots(c.width, c.height, c.dpi, c.vdpi, c.hcalibration), c.expected)
        << c.width << " × " << c.height << " dpi " << c.dpi << " vdpi " << c.vdpi
        << " hcalibration " << c.hcalibration;
  }
}

// An ink's lead is its offset minus the smallest offset, its lag the largest offset minus its own.
// For 0, 10, 10, −5 the first ink gets lead 0 + 5 = 5 and lag 10 − 0 = 10. Equal offsets, whatever
// their value, give no margins. The last two cases have a spread of 2^31 − 1, the largest that
// fits in 32 signed bits.
TEST(PrintRasterTest, MarginsAndJobWidth) {
  struct Case {
    std::array<std::int32_t, 4> offsets;
    std::array<InkMargin, 4> margins;
    std::uint64_t spread;
  };
  const Case cases[] = {
      {{0, 10, 10, -5}, {{{5, 10}, {15, 0}, {15, 0}, {0, 15}}}, 15},
      {{7, 7, 7, 7}, {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}}, 0},
      {{-3, -3, -3, -3}, {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}}, 0},
      {{0, kInt32Max, 5, 0},
       {{{0, kInt32Max}, {kInt32Max, 0}, {5, kInt32Max - 5}, {0, kInt32Max}}},
       static_cast<std::uint64_t>(kInt32Max)},
      {{kInt32Min, -1, kInt32Min, kInt32Min},
       {{{0, kInt32Max}, {kInt32Max, 0}, {0, kInt32Max}, {0, kInt32Max}}},
       static_cast<std::uint64_t>(kInt32Max)},
  };
  for (const Case& c : cases) {
    const PrintRaster raster =
        PrintRaster::of(1000, 800, parameters_with(740, 370, 1.0, c.offsets));
    EXPECT_EQ(raster.margins, c.margins);
    EXPECT_EQ(raster.print_size, (PrintSize{2000, 800}));
    // With the widest spread this is 2,147,485,647, already beyond 32 signed bits.
    EXPECT_EQ(raster.job_width, 2000u + c.spread);
    EXPECT_EQ(raster.spread(), static_cast<std::int64_t>(c.spread));
    for (const InkMargin& m : raster.margins) {
      // Lead, print width and lag fill the job width for every ink, so all inks share one raster.
      // The sum is taken before the cast and stays within 2^31 − 1 in these cases.
      EXPECT_EQ(static_cast<std::uint64_t>(m.lead + m.lag) + 2000u, raster.job_width);
    }
  }
}

// Each setting from its own field: dpi and hcalibration across, vdpi down, the offsets per ink.
TEST(PrintRasterTest, TakesEachSettingFromTheRequest) {
  ProcessingParameters parameters;
  parameters.offsets = {5, 6, 7, 8, -9};
  // Filled by position, so this line depends on the order of the struct's fields: hcalibration,
  // vdpi, dpi, passes and so on. The values differ so that a mix-up shows: with dpi and vdpi
  // swapped the size would be 1665 by 740.
  parameters.general = {1.5, 555, 740, 4, true, "in.icc", "out.icc", true, 1};
  const PrintRaster raster = PrintRaster::of(740, 370, parameters);
  // 740 × (740 ÷ 370) × 1.5 across, 370 × (555 ÷ 370) down.
  EXPECT_EQ(raster.print_size, (PrintSize{2220, 555}));
  // Only the four ink offsets count, from 5 to 8. Were the vertical −9 included, the spread would
  // be 17 instead of 3.
  EXPECT_EQ(raster.margins, (std::array<InkMargin, 4>{{{0, 3}, {1, 2}, {2, 1}, {3, 0}}}));
  EXPECT_EQ(raster.job_width, 2223u);
}

// A job width beyond 2^64 − 1 saturates, for the job model to refuse.
TEST(PrintRasterTest, JobWidthSaturates) {
  // The print width is already 2^64 − 1 and the offsets add a spread of 9, so a plain unsigned sum
  // would wrap round to 8.
  const PrintRaster raster = PrintRaster::of(1000, 800, parameters_with(740, 370, 1e300, {0, 9}));
  EXPECT_EQ(raster.print_size.width, kU64Max);
  EXPECT_EQ(raster.job_width, kU64Max);
}

}  // namespace
}  // namespace engine::velmora
