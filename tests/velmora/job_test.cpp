// The job model: which requests the pipeline refuses before any work (and with which texts), and
// what an accepted job carries to the device set-up, the blueprint and the metadata.

#include "velmora/job.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "../support/temp_dir.hpp"

namespace engine::velmora {
namespace {

// The int32 extremes give the offset and voffset cases their edges: from -1 to kInt32Max is a
// spread of 2^31, one more than a signed 32-bit value holds, and from kInt32Min to kInt32Max it is
// 2^32 - 1.
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::uint64_t kMax = 67'108'862;  // 62 + 64 × kMax still fits 32 bits

// A request that is valid for ordinary arguments, so a test changes just the field it is about.
// The column count follows from dpi / vdpi and the calibration: 1000 pixels at 740 over 370 and
// 1.0 print as 2000 columns. Passes start at 1.
ProcessImage request_with(std::int32_t dpi, std::int32_t vdpi, double hcalibration) {
  ProcessImage request;
  request.image_path = "/images/wall.tif";
  request.output_path = "/out/wall.zv";
  request.parameters.intensities = {100, 100, 100, 100};
  request.parameters.general.hcalibration = hcalibration;
  request.parameters.general.dpi = dpi;
  request.parameters.general.vdpi = vdpi;
  request.parameters.general.passes = 1;
  return request;
}

// Writes all five offsets at once, the four ink offsets first and voffset last, so passing {} for
// the inks sets them to zero rather than leaving them as they were.
void set_offsets(ProcessImage& request, std::array<std::int32_t, 4> offsets,
                 std::int32_t voffset = 0) {
  request.parameters.offsets = {offsets[0], offsets[1], offsets[2], offsets[3], voffset};
}

// Gives the tests one RuntimeError to look at whatever Job::create returned. An accepted job, or
// an error of another type, comes back as the `none` value, whose kind and text match no
// expectation here, so the test fails with a message instead of reading an absent error. The
// result otherwise refers into `job`, which must therefore outlive it; `none` is static for the
// same reason.
const RuntimeError& refusal_of(const std::expected<std::shared_ptr<const Job>, EngineError>& job) {
  static const RuntimeError none{RuntimeError::Kind::NoImageLoaded, "accepted"};
  if (job) return none;
  const auto* runtime = std::get_if<RuntimeError>(&job.error().value());
  return runtime ? *runtime : none;
}

// Each refused job ends with InvalidParameters naming the parameter, before the profiles are
// read (the profile paths here do not exist) and before any scratch directory is made.
TEST(Job, RefusesJobsThePipelineCannotRun) {
  const test::ScopedTmpdir tmpdir;
  struct Case {
    const char* what;
    std::uint64_t width, height;
    std::int32_t dpi, vdpi;
    double hcalibration;
    std::int32_t passes;
    std::array<std::int32_t, 4> offsets;
    bool bidirectional;
    std::int32_t voffset;
    // Text that must occur somewhere in the refusal; the rest of the wording is left free.
    const char* names;
  };
  // The pass counts cover zero, negatives, values within 1 to 64 that are no power of two (3, 6,
  // 48) and values above 64. -2^31 is there because its bit pattern has a single bit set, as a
  // power of two has. With dpi 1, 100 pixels come to 100 × 1 / 370, about 0.27 of a column. The
  // voffset row has kMax - 2 rows plus 3, one above the limit. In the 2^64 - 1 row the sum with 5
  // would wrap to 4, a height that looks fine; the refusal must name vdpi, so the print height is
  // judged before voffset is added.
  const Case cases[] = {
      {"passes 0", 1000, 800, 740, 370, 1.0, 0, {}, false, 0, "passes"},
      {"passes -1", 1000, 800, 740, 370, 1.0, -1, {}, false, 0, "passes"},
      {"passes -2", 1000, 800, 740, 370, 1.0, -2, {}, false, 0, "passes"},
      {"passes 3", 1000, 800, 740, 370, 1.0, 3, {}, false, 0, "passes"},
      {"passes 6", 1000, 800, 740, 370, 1.0, 6, {}, false, 0, "passes"},
      {"passes 48", 1000, 800, 740, 370, 1.0, 48, {}, false, 0, "passes"},
      {"passes 65", 1000, 800, 740, 370, 1.0, 65, {}, false, 0, "passes"},
      {"passes 128", 1000, 800, 740, 370, 1.0, 128, {}, false, 0, "passes"},
      {"passes -2^31", 1000, 800, 740, 370, 1.0, kInt32Min, {}, false, 0, "passes"},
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
       kMax + 1,
       740,
       370,
       1.0,
       1,
       {},
       false,
       0,
       "vdpi"},
      {"voffset beyond the head bitmap", 1000, kMax - 2, 740, 370, 1.0, 1, {}, true, -3, "voffset"},
      // These would wrap a 64-bit height or a 32-bit absolute value if added carelessly.
      {"print height 2^64 - 1 and voffset",
       1000,
       std::numeric_limits<std::uint64_t>::max(),
       740,
       370,
       1.0,
       1,
       {},
       true,
       5,
       "vdpi"},
      {"voffset -2^31", 1000, 800, 740, 370, 1.0, 1, {}, true, kInt32Min, "voffset"},
  };
  for (const Case& c : cases) {
    ProcessImage request = request_with(c.dpi, c.vdpi, c.hcalibration);
    request.parameters.general.passes = c.passes;
    request.parameters.general.bidirectional = c.bidirectional;
    // Should the profiles be read before the parameters are checked, the missing files would end
    // the job with a different error and the kind check below would fail.
    request.parameters.general.icc_transformation = true;
    request.parameters.general.input_profile = "/nonexistent/input.icc";
    request.parameters.general.output_profile = "/nonexistent/output.icc";
    set_offsets(request, c.offsets, c.voffset);
    const auto job = Job::create(std::move(request), c.width, c.height);
    ASSERT_FALSE(job.has_value()) << c.what;
    const RuntimeError& refusal = refusal_of(job);
    EXPECT_EQ(refusal.kind, RuntimeError::Kind::InvalidParameters) << c.what;
    EXPECT_NE(refusal.text.find(c.names), std::string::npos) << c.what << ": " << refusal.text;
    EXPECT_TRUE(tmpdir.empty()) << c.what;
  }
}

TEST(Job, HeightRefusalsStateTheLimitAndTheUnwrappedHeight) {
  ProcessImage tall = request_with(370, 370, 1.0);
  const auto too_tall = Job::create(tall, 1000, kMax + 1);
  // The refused height is 67108863, so finding 67108862 shows that the text gives the limit and
  // not just the height asked for.
  EXPECT_NE(refusal_of(too_tall).text.find("67108862"), std::string::npos)
      << refusal_of(too_tall).text;

  // 800 rows plus |−2^31|: the job height is stated whole, not wrapped.
  ProcessImage far = request_with(370, 370, 1.0);
  // Without this voffset would not count towards the height, and 800 rows would be accepted.
  far.parameters.general.bidirectional = true;
  set_offsets(far, {}, kInt32Min);
  // The magnitude of -2^31 does not fit a signed 32-bit integer, so it has to be widened before it
  // is negated: 2147483648 + 800 = 2147484448.
  const auto far_off = Job::create(far, 1000, 800);
  EXPECT_NE(refusal_of(far_off).text.find("2147484448"), std::string::npos)
      << refusal_of(far_off).text;
}

// The limits themselves are accepted.
TEST(Job, AcceptsEverySupportedPassCountAndTheLargestJobHeight) {
  // The powers of two up to 64 are the whole accepted set; the refusal table above takes values
  // from between and beyond them.
  for (std::int32_t passes : {1, 2, 4, 8, 16, 32, 64}) {
    ProcessImage request = request_with(740, 370, 1.0);
    request.parameters.general.passes = passes;
    const auto job = Job::create(std::move(request), 1000, 800);
    // Must be an ASSERT, since the next line dereferences the job.
    ASSERT_TRUE(job.has_value()) << passes;
    EXPECT_EQ((*job)->blueprint()->passes(), static_cast<std::uint32_t>(passes));
  }
  struct Case {
    std::uint64_t height;
    bool bidirectional;
    std::int32_t voffset;
  };
  // Bidirectional cases reach the limit by adding the magnitude of voffset: 67108860 + 2 and kMax
  // - 3 + 3. The one-way case with -100 is already at kMax, so it passes only if voffset is left
  // out of the height when the job is not bidirectional.
  for (const Case c : {Case{67'108'860, true, -2}, Case{kMax, false, -100}, Case{kMax, false, 0},
                       Case{kMax - 3, true, -3}}) {
    ProcessImage request = request_with(740, 370, 1.0);
    request.parameters.general.bidirectional = c.bidirectional;
    set_offsets(request, {}, c.voffset);
    const auto job = Job::create(std::move(request), 10, c.height);
    ASSERT_TRUE(job.has_value()) << c.height << ": " << job.error().to_string();
    EXPECT_EQ((*job)->blueprint()->height(), kMax);  // every case is at the limit
  }
}

TEST(Job, CarriesTheRequestToTheDeviceTheBlueprintAndTheMetadata) {
  ProcessImage request = request_with(740, 370, 1.0);
  // Four different values, so that inks swapped on the way to the device would show.
  request.parameters.intensities = {1, 2, 3, 4};
  request.parameters.general.passes = 4;
  request.parameters.general.bidirectional = true;
  request.parameters.general.no_filter = 2;
  // The offsets run from -5 to 10, with one ink at zero and two that share the maximum. The
  // negative voffset tells its signed value apart from the magnitude used for the height.
  set_offsets(request, {0, 10, 10, -5}, -9);
  const auto job = Job::create(request, 1000, 800);
  ASSERT_TRUE(job.has_value()) << job.error().to_string();

  EXPECT_EQ((*job)->request().image_path, "/images/wall.tif");
  EXPECT_EQ((*job)->output_path(), "/out/wall.zv");
  EXPECT_EQ((*job)->device_config().intensities, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ((*job)->device_config().no_filter, 2);
  // The device maps the image onto the job's own print size.
  EXPECT_EQ((*job)->device_config().print_size, (tintra3::PrintSize{2000, 800}));
  // 2000 print columns plus the offset spread of 15 (offsets 0, 10, 10, −5); 800 rows plus
  // |voffset| when bidirectional.
  EXPECT_EQ((*job)->raster().print_size, (tintra3::PrintSize{2000, 800}));
  // Each pair is the blank space before and after an ink's columns: its offset minus the smallest,
  // then the largest minus its offset. Offset 0 gives 0 + 5 = 5 and 10 - 0 = 10. Both parts add up
  // to the spread of 15 for each ink, which keeps all four rasters at the job width of 2015.
  EXPECT_EQ((*job)->raster().margins,
            (std::array<InkMargin, 4>{{{5, 10}, {15, 0}, {15, 0}, {0, 15}}}));
  EXPECT_EQ((*job)->raster().job_width, 2015u);
  EXPECT_EQ((*job)->blueprint()->passes(), 4u);
  EXPECT_EQ((*job)->blueprint()->height(), 809u);
  // The sign survives here, although the height above took only the magnitude, 800 + 9.
  EXPECT_EQ((*job)->blueprint()->voffset(), -9);

  const zorvane::JobDescription description = (*job)->description();
  EXPECT_EQ(description.output_path, "/out/wall.zv");
  // The metadata states the size of the whole job, margins and voffset included, not the 2000 ×
  // 800 print size given to the device.
  EXPECT_EQ(description.width, 2015u);
  EXPECT_EQ(description.height, 809u);
  EXPECT_EQ(description.dpi, 740);
  EXPECT_EQ(description.vdpi, 370);
  EXPECT_EQ(description.passes, 4);
  EXPECT_TRUE(description.bidirectional);
}

}  // namespace
}  // namespace engine::velmora
