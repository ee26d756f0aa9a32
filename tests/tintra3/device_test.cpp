// The device set-up: the sampler it builds onto the job's print size; it makes no files. (The
// print size, margins and job width are the job model's, tests/velmora/print_raster_test; what
// jobs are refused before the set-up is its too, tests/velmora/job_test; the scratch directory
// is the job run's, tests/velmora/job_run_test.)

#include "tintra3/device.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../support/temp_dir.hpp"

namespace engine::tintra3 {
namespace {

using primitive::ColorType;
using primitive::ImageBuffer;
using primitive::SharedImage;

DeviceConfig config_with(PrintSize print_size) {
  DeviceConfig config;
  config.intensities = {100, 100, 100, 100};
  config.print_size = print_size;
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

TEST_F(DeviceTest, ColourFailureLeavesNoDirectory) {
  DeviceConfig config = config_with({2000, 800});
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

// The sampler gets the image, the scale factors (image pixels per dot of the job's print size)
// and the job's settings.
TEST_F(DeviceTest, SamplerCarriesTheJobSettings) {
  DeviceConfig config = config_with({8, 6});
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

// Scales of unequal print sizes: each follows its own direction of the print size.
TEST_F(DeviceTest, ScalesFollowThePrintSize) {
  struct Case {
    PrintSize print_size;
    double x_scale, y_scale;
  };
  for (const Case& c : {Case{{8, 6}, 0.5, 0.5}, Case{{2, 12}, 2.0, 0.25}, Case{{4, 3}, 1.0, 1.0}}) {
    auto device = set_up_device(counting_image(), 4, 3, config_with(c.print_size));
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    EXPECT_EQ((*device)->sampler->x_scale(), c.x_scale) << c.print_size.width;
    EXPECT_EQ((*device)->sampler->y_scale(), c.y_scale) << c.print_size.height;
  }
}

TEST(DeviceConfigTest, TakesEachFieldFromTheRequestAndThePrintSize) {
  ProcessingParameters parameters;
  parameters.intensities = {1, 2, 3, 4};
  parameters.offsets = {5, 6, 7, 8, -9};
  parameters.general = {1.5, 600, 720, 4, true, "in.icc", "out.icc", true, 1};
  const DeviceConfig config = make_device_config(parameters, {2040, 600});
  EXPECT_EQ(config.input_profile, "in.icc");
  EXPECT_EQ(config.output_profile, "out.icc");
  EXPECT_EQ(config.intensities, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
  EXPECT_TRUE(config.icc_transformation);
  EXPECT_EQ(config.no_filter, 1);
  EXPECT_EQ(config.print_size, (PrintSize{2040, 600}));
}

}  // namespace
}  // namespace engine::tintra3
