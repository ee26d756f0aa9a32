// The device set-up: print size, margins, and the sampler it builds; it makes no files. (What
// jobs are refused before the set-up is the job model's, tests/velmora/job_test; the scratch
// directory is the job run's, tests/velmora/job_run_test.)

#include "tintra3/device.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "../support/temp_dir.hpp"

namespace engine::tintra3 {
namespace {

using primitive::ColorType;
using primitive::ImageBuffer;
using primitive::SharedImage;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

DeviceConfig config_with(std::int32_t dpi, std::int32_t vdpi, double hcalibration) {
  DeviceConfig config;
  config.intensities = {100, 100, 100, 100};
  config.hcalibration = hcalibration;
  config.dpi = dpi;
  config.vdpi = vdpi;
  return config;
}

// A 4 × 3 CMYK image whose bytes are 0, 1, 2, ...
SharedImage counting_image() {
  std::vector<std::uint8_t> data(4 * 3 * 4);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 5);
  return std::make_shared<const ImageBuffer>(ColorType::CMYK, 4, 3, std::move(data));
}

// Each test sees exactly the files that the set-up makes in TMPDIR.
class DeviceTest : public testing::Test {
 protected:
  bool tmpdir_empty() const { return tmpdir_.empty(); }

  test::ScopedTmpdir tmpdir_;
};

TEST(PrintSizeTest, FollowsTheWrittenOrderAndSaturates) {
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
      {1000, 800, 740, 370, 1e300, {std::numeric_limits<std::uint64_t>::max(), 800}},
      {std::numeric_limits<std::uint64_t>::max(),
       800,
       kInt32Max,
       370,
       1.0,
       {std::numeric_limits<std::uint64_t>::max(), 800}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(print_size(c.width, c.height, config_with(c.dpi, c.vdpi, c.hcalibration)), c.expected)
        << c.width << " × " << c.height << " dpi " << c.dpi << " vdpi " << c.vdpi
        << " hcalibration " << c.hcalibration;
  }
}

TEST_F(DeviceTest, MarginsAndJobWidth) {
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
    DeviceConfig config = config_with(740, 370, 1.0);
    config.offsets = c.offsets;
    auto device = set_up_device(counting_image(), 1000, 800, config);
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    EXPECT_EQ((*device)->margins, c.margins);
    EXPECT_EQ((*device)->print_width, 2000u);
    EXPECT_EQ((*device)->width, 2000u + c.spread);
    EXPECT_EQ((*device)->height, 800u);
    for (const InkMargin& m : (*device)->margins) {
      EXPECT_EQ(static_cast<std::uint64_t>(m.lead + m.lag) + 2000u, (*device)->width);
    }
  }
}

TEST_F(DeviceTest, ColourFailureLeavesNoDirectory) {
  DeviceConfig config = config_with(740, 370, 1.0);
  config.icc_transformation = true;
  config.input_profile = (tmpdir_.path() / "missing.icc").string();
  auto device = set_up_device(counting_image(), 1000, 800, config);
  ASSERT_FALSE(device.has_value());
  const auto* icc = std::get_if<IccError>(&device.error().value());
  ASSERT_NE(icc, nullptr) << device.error().to_string();
  EXPECT_EQ(icc->kind, IccError::Kind::ProfileLoadFailed);
  EXPECT_EQ(icc->role, ProfileRole::Source);
  EXPECT_TRUE(tmpdir_empty());
}

// The sampler gets the image, the scale factors and the job's settings.
TEST_F(DeviceTest, SamplerCarriesTheJobSettings) {
  DeviceConfig config = config_with(740, 740, 1.0);
  config.intensities = {100, 50, 0, 150};
  config.no_filter = 2;
  auto device = set_up_device(counting_image(), 4, 3, config);
  ASSERT_TRUE(device.has_value()) << device.error().to_string();
  const Sampler& sampler = *(*device)->sampler;
  EXPECT_EQ(sampler.x_scale(), 0.5);
  EXPECT_EQ(sampler.y_scale(), 0.5);
  EXPECT_FALSE(sampler.icc_transformation());
  EXPECT_EQ(sampler.intensities(), config.intensities);
  EXPECT_EQ(sampler.no_filter(), 2);
  // Even print positions fall on source pixels: bytes 5 × index, scaled per ink.
  const SharedImage image = counting_image();
  for (std::uint64_t row = 0; row < 6; row += 2) {
    for (std::uint64_t column = 0; column < 8; column += 2) {
      const auto* p = image->data().data() + image->pixel_offset(column / 2, row / 2);
      EXPECT_EQ(sampler.ink_values(row, column),
                (InkValues{p[0], static_cast<std::uint8_t>(p[1] / 2), 0,
                           static_cast<std::uint8_t>(std::min(255, p[3] * 3 / 2))}));
    }
  }
}

TEST(DeviceConfigTest, TakesEachFieldFromTheRequest) {
  ProcessingParameters parameters;
  parameters.intensities = {1, 2, 3, 4};
  parameters.offsets = {5, 6, 7, 8, -9};
  parameters.general = {1.5, 600, 720, 4, true, "in.icc", "out.icc", true, 1};
  const DeviceConfig config = make_device_config(parameters);
  EXPECT_EQ(config.input_profile, "in.icc");
  EXPECT_EQ(config.output_profile, "out.icc");
  EXPECT_EQ(config.intensities, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(config.offsets, (std::array<std::int32_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(config.hcalibration, 1.5);
  EXPECT_EQ(config.vdpi, 600);
  EXPECT_EQ(config.dpi, 720);
  EXPECT_TRUE(config.icc_transformation);
  EXPECT_EQ(config.no_filter, 1);
}

}  // namespace
}  // namespace engine::tintra3
