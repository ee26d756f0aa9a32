// The device set-up: print size, margins, refusals before any work, the sampler it builds, and
// the scratch directory's life.

#include "tintra3/device.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace engine::tintra3 {
namespace {

namespace fs = std::filesystem;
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
  config.passes = 1;
  return config;
}

// A 4 × 3 CMYK image whose bytes are 0, 1, 2, ...
SharedImage counting_image() {
  std::vector<std::uint8_t> data(4 * 3 * 4);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 5);
  return std::make_shared<const ImageBuffer>(ColorType::CMYK, 4, 3, std::move(data));
}

// Points TMPDIR at a fresh directory of its own for the test, so that the test sees exactly the
// scratch directories the set-up makes.
class DeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    std::string name = (fs::temp_directory_path() / "device-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    tmpdir_ = name;
    ::setenv("TMPDIR", name.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(tmpdir_);
  }
  bool tmpdir_empty() const { return fs::is_empty(tmpdir_); }

  fs::path tmpdir_;
  std::optional<std::string> old_tmpdir_;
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

// Each refused job ends with InvalidParameters naming the parameter, before the profiles are
// read (the profile paths here do not exist) and before any scratch directory is made.
TEST_F(DeviceTest, RefusesJobsThePipelineCannotRun) {
  struct Case {
    const char* what;
    std::uint64_t width, height;
    std::int32_t dpi, vdpi;
    double hcalibration;
    std::int32_t passes;
    std::array<std::int32_t, 4> offsets;
    bool bidirectional;
    std::int32_t voffset;
    const char* names;
  };
  const Case cases[] = {
      {"passes 0", 1000, 800, 740, 370, 1.0, 0, {}, false, 0, "passes"},
      {"passes 3", 1000, 800, 740, 370, 1.0, 3, {}, false, 0, "passes"},
      {"passes 65", 1000, 800, 740, 370, 1.0, 65, {}, false, 0, "passes"},
      {"passes 128", 1000, 800, 740, 370, 1.0, 128, {}, false, 0, "passes"},
      {"passes -2", 1000, 800, 740, 370, 1.0, -2, {}, false, 0, "passes"},
      {"dpi 0", 1000, 800, 0, 370, 1.0, 1, {}, false, 0, "dpi"},
      {"hcalibration 0", 1000, 800, 740, 370, 0.0, 1, {}, false, 0, "hcalibration"},
      {"dpi 1", 100, 800, 1, 370, 1.0, 1, {}, false, 0, "dpi"},
      {"vdpi -1", 1000, 800, 740, -1, 1.0, 1, {}, false, 0, "vdpi"},
      {"offset spread 2^31",
       1000,
       800,
       740,
       370,
       1.0,
       1,
       {-1, kInt32Max, 0, 0},
       false,
       0,
       "offsets"},
      {"offset spread 2^32 - 1",
       1000,
       800,
       740,
       370,
       1.0,
       1,
       {kInt32Min, kInt32Max, 0, 0},
       false,
       0,
       "offsets"},
      {"job width beyond 2^63 - 1", 1000, 800, 740, 370, 1e300, 1, {}, false, 0, "hcalibration"},
      {"print height beyond the head bitmap",
       1000,
       67'108'863,
       740,
       370,
       1.0,
       1,
       {},
       false,
       0,
       "vdpi"},
      {"voffset beyond the head bitmap",
       1000,
       67'108'860,
       740,
       370,
       1.0,
       1,
       {},
       true,
       -3,
       "voffset"},
      {"voffset -2^31", 1000, 800, 740, 370, 1.0, 1, {}, true, kInt32Min, "voffset"},
  };
  for (const Case& c : cases) {
    DeviceConfig config = config_with(c.dpi, c.vdpi, c.hcalibration);
    config.passes = c.passes;
    config.offsets = c.offsets;
    config.bidirectional = c.bidirectional;
    config.voffset = c.voffset;
    config.icc_transformation = true;
    config.input_profile = "/nonexistent/input.icc";
    config.output_profile = "/nonexistent/output.icc";
    auto device = set_up_device(counting_image(), c.width, c.height, config);
    ASSERT_FALSE(device.has_value()) << c.what;
    const auto* runtime = std::get_if<RuntimeError>(&device.error().value());
    ASSERT_NE(runtime, nullptr) << c.what << ": " << device.error().to_string();
    EXPECT_EQ(runtime->kind, RuntimeError::Kind::InvalidParameters) << c.what;
    EXPECT_NE(runtime->text.find(c.names), std::string::npos) << c.what << ": " << runtime->text;
    EXPECT_TRUE(tmpdir_empty()) << c.what;
  }
}

// The limits themselves are accepted.
TEST_F(DeviceTest, AcceptsEverySupportedPassCountAndTheLargestJobHeight) {
  for (std::int32_t passes : {1, 2, 4, 8, 16, 32, 64}) {
    DeviceConfig config = config_with(740, 370, 1.0);
    config.passes = passes;
    EXPECT_TRUE(set_up_device(counting_image(), 1000, 800, config).has_value()) << passes;
  }
  DeviceConfig config = config_with(740, 370, 1.0);
  config.bidirectional = true;
  config.voffset = -2;
  EXPECT_TRUE(set_up_device(counting_image(), 10, 67'108'860, config).has_value());
  config.bidirectional = false;
  config.voffset = -100;
  EXPECT_TRUE(set_up_device(counting_image(), 10, 67'108'862, config).has_value());
}

TEST_F(DeviceTest, ColourFailureLeavesNoDirectory) {
  DeviceConfig config = config_with(740, 370, 1.0);
  config.icc_transformation = true;
  config.input_profile = (tmpdir_ / "missing.icc").string();
  auto device = set_up_device(counting_image(), 1000, 800, config);
  ASSERT_FALSE(device.has_value());
  const auto* icc = std::get_if<IccError>(&device.error().value());
  ASSERT_NE(icc, nullptr) << device.error().to_string();
  EXPECT_EQ(icc->kind, IccError::Kind::ProfileLoadFailed);
  EXPECT_EQ(icc->role, ProfileRole::Source);
  EXPECT_TRUE(tmpdir_empty());
}

TEST_F(DeviceTest, ScratchDirectoryIsPrivateAndGoesWithTheDevice) {
  auto first = set_up_device(counting_image(), 1000, 800, config_with(740, 370, 1.0));
  auto second = set_up_device(counting_image(), 1000, 800, config_with(740, 370, 1.0));
  ASSERT_TRUE(first.has_value() && second.has_value());
  const fs::path path = (*first)->scratch_directory.path();
  EXPECT_NE(path, (*second)->scratch_directory.path());
  EXPECT_EQ(path.parent_path(), tmpdir_);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700);

  // Files a job leaves behind go with the directory.
  fs::create_directory(path / "sub");
  std::ofstream(path / "H0.bmp") << "bits";
  std::ofstream(path / "sub" / "more") << "bits";
  std::shared_ptr<const Device> holder = *first;  // the pipeline's reference
  first->reset();
  EXPECT_TRUE(fs::exists(path));
  holder.reset();
  EXPECT_FALSE(fs::exists(path));
  second->reset();
  EXPECT_TRUE(tmpdir_empty());
}

TEST_F(DeviceTest, TempdirFailureIsReported) {
  const fs::path not_a_directory = tmpdir_ / "file";
  std::ofstream(not_a_directory) << "x";
  ::setenv("TMPDIR", not_a_directory.c_str(), 1);
  auto device = set_up_device(counting_image(), 1000, 800, config_with(740, 370, 1.0));
  ASSERT_FALSE(device.has_value());
  const auto* runtime = std::get_if<RuntimeError>(&device.error().value());
  ASSERT_NE(runtime, nullptr) << device.error().to_string();
  EXPECT_EQ(runtime->kind, RuntimeError::Kind::TempdirCreationFailed);
  EXPECT_NE(runtime->text.find("os error"), std::string::npos) << runtime->text;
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
  EXPECT_FALSE(sampler.apply());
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
  const DeviceConfig config = make_device_config("image.tif", parameters);
  EXPECT_EQ(config.image_path, "image.tif");
  EXPECT_EQ(config.input_profile, "in.icc");
  EXPECT_EQ(config.output_profile, "out.icc");
  EXPECT_EQ(config.intensities, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(config.offsets, (std::array<std::int32_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(config.hcalibration, 1.5);
  EXPECT_EQ(config.vdpi, 600);
  EXPECT_EQ(config.dpi, 720);
  EXPECT_TRUE(config.icc_transformation);
  EXPECT_EQ(config.no_filter, 1);
  EXPECT_EQ(config.passes, 4);
  EXPECT_TRUE(config.bidirectional);
  EXPECT_EQ(config.voffset, -9);
}

}  // namespace
}  // namespace engine::tintra3
