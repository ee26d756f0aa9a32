// The print transform against Pillow's ImageCms (tests/data/colour/pillow_reference.txt, made
// by make_pillow_reference.py with the same profiles, intent and flag), and every IccError of
// load_profile / create_print_transform.
#include "tintra3/print_transform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "../support/pillow_reference.hpp"
#include "../support/temp_dir.hpp"
#include "primitive/stored_profiles.hpp"

namespace engine::tintra3 {
namespace {

namespace fs = std::filesystem;
using primitive::ColorType;
using Bytes = std::vector<std::uint8_t>;

using Reference = test::ColourReference;

// Converts reference pixels through transforms built from stored profiles or from profile files,
// and compares the results byte for byte; the fifth byte of an expected pixel is fixed at 0. The
// helpers build profiles in memory with Little CMS and write them into a temporary directory,
// whose paths the tests then hand to create_print_transform or load_profile. Failures are checked
// by giving those functions unusable files and wrong colour spaces.
CmykaPixel expected_cmyka(const Reference& ref) {
  return {ref.expected.at(0), ref.expected.at(1), ref.expected.at(2), ref.expected.at(3), 0};
}

// Takes over the handle and closes it, so callers can pass a freshly created profile straight in
// and must not use it afterwards.
Bytes profile_bytes(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  // With a null buffer this call only reports the size needed; the second one fills the buffer.
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// Little CMS's own sRGB profile: an RGB profile other than the stored one.
Bytes builtin_srgb() { return profile_bytes(cmsCreate_sRGBProfile()); }

// A CMYK device link: CMYK data colour space, but no output profile to chain to a device.
Bytes cmyk_device_link() {
  // Gamma 1.0 is the identity curve. All four channels point at this one curve, so it is freed
  // once, after the link has been turned into bytes.
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[4] = {curve, curve, curve, curve};
  Bytes bytes = profile_bytes(cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves));
  cmsFreeToneCurve(curve);
  return bytes;
}

// An abstract Lab profile: valid, but neither RGB nor CMYK.
Bytes lab_profile() { return profile_bytes(cmsCreateLab4Profile(nullptr)); }

// Writes `bytes` as the file `name` in `dir`; returns its path.
std::string write(const test::TempDir& dir, const std::string& name,
                  std::span<const std::uint8_t> bytes) {
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before its path is returned and a reader sees all of it.
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return dir.file(name);
}

TEST(PrintTransformTest, MatchesPillowForStoredAndFileProfiles) {
  const auto reference = test::read_pillow_reference();
  // Fixes the number of reference pixels, since an empty or shortened list would otherwise give
  // zero mismatches and pass.
  ASSERT_EQ(reference.at("stored-rgb").size(), 729u);
  ASSERT_EQ(reference.at("stored-cmyk").size(), 625u);
  ASSERT_EQ(reference.at("file-rgb").size(), 729u);

  test::TempDir dir;
  // Being different from the stored sRGB profile, this one gives the file case its own expected
  // pixels, so falling back to the stored profile would show.
  const std::string srgb_file = write(dir, "lcms_srgb.icc", builtin_srgb());
  const std::string cmyk_file = write(dir, "cmyk.icc", primitive::cmyk_profile());

  struct Case {
    const char* name;
    ColorType color_type;
    bool use_files;
  };
  for (const Case& c :
       {Case{"stored-rgb", ColorType::RGB, false}, Case{"stored-cmyk", ColorType::CMYK, false},
        Case{"file-rgb", ColorType::RGB, true}}) {
    SCOPED_TRACE(c.name);
    // The stored cases get the paths of real files as well, and must still give the stored
    // profiles' colours.
    auto transform = create_print_transform(c.color_type, c.use_files, srgb_file, cmyk_file);
    ASSERT_TRUE(transform.has_value()) << EngineError(transform.error()).to_string();
    std::size_t mismatches = 0;
    for (const Reference& ref : reference.at(c.name)) {
      // Mismatches are counted and checked once per case, so a wrong transform gives one failure
      // with a total instead of hundreds.
      if (convert_pixel(*transform, ref.source) != expected_cmyka(ref)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(PrintTransformTest, RgbaIgnoresAlphaAndExtraByteIsAlwaysZero) {
  const auto reference = test::read_pillow_reference().at("stored-rgb");
  auto transform = create_print_transform(ColorType::RGBA, false, "", "");
  ASSERT_TRUE(transform.has_value());
  std::uint8_t alpha = 0;
  for (const Reference& ref : reference) {
    const Bytes rgba = {ref.source[0], ref.source[1], ref.source[2], alpha};
    // Alpha changes from pixel to pixel, 0, 97, 194, then 35 after wrapping at 256. As 97 is odd,
    // the 256 possible values all occur within 256 pixels, while the expected colours stay those
    // of the RGB reference.
    alpha = static_cast<std::uint8_t>(alpha + 97);
    ASSERT_EQ(convert_pixel(*transform, rgba), expected_cmyka(ref));
  }
}

TEST(PrintTransformTest, OneTransformSharedByManyThreadsGivesTheSameBytes) {
  const auto reference = test::read_pillow_reference().at("stored-cmyk");
  auto transform = create_print_transform(ColorType::CMYK, false, "", "");
  ASSERT_TRUE(transform.has_value());
  const PrintTransform& shared = *transform;
  // Sized before the threads start and not resized after, so each thread can count in its own
  // element without a lock.
  std::vector<std::size_t> mismatches(8, 0);
  {
    // The jthreads join when this vector leaves the inner scope, so the counts are complete before
    // they are read below.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
      // The index is captured by value because the loop goes on changing t while the threads run.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 40; ++round) {
          for (const Reference& ref : reference) {
            if (convert_pixel(shared, ref.source) != expected_cmyka(ref)) ++mismatches[t];
          }
        }
      });
    }
  }
  for (std::size_t m : mismatches) EXPECT_EQ(m, 0u);
}

// Each case: image type, profile files (empty name: the file is absent), expected error.
TEST(PrintTransformTest, ErrorsInTheirCheckOrder) {
  test::TempDir dir;
  const std::string srgb = write(dir, "srgb.icc", primitive::srgb_profile());
  const std::string cmyk = write(dir, "cmyk.icc", primitive::cmyk_profile());
  const std::string lab = write(dir, "lab.icc", lab_profile());
  const std::string link = write(dir, "link.icc", cmyk_device_link());
  const std::string empty = write(dir, "empty.icc", Bytes{});
  const std::string text = write(dir, "notes.txt", Bytes{'n', 'o', 't', ' ', 'i', 'c', 'c'});
  // The first 200 bytes keep the whole 128-byte ICC header but cut off what follows, so the file
  // begins like a real profile.
  Bytes truncated_bytes(primitive::srgb_profile().begin(), primitive::srgb_profile().begin() + 200);
  const std::string truncated = write(dir, "truncated.icc", truncated_bytes);
  const std::string missing = (dir.path() / "missing.icc").string();
  const std::string directory = dir.path().string();
  // Uses a plain file as if it were a directory, which the system reports as ENOTDIR, not as a
  // missing file.
  const std::string below_file = text + "/profile.icc";
  const std::string fifo = (dir.path() / "fifo.icc").string();  // no one ever writes to it
  // A plain blocking open of a FIFO for reading waits for a writer, so a loader that opened it
  // that way would hang this test, not fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file larger than any profile: refused without being read.
  const std::string huge = (dir.path() / "huge.icc").string();
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The length is 4 GiB; the one is an off_t because shifting an int by 32 bits is undefined.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
    ::close(fd);
  }

  // Serves both the missing file and the empty path, as opening an empty path also gives ENOENT.
  const IccError not_found =
      IccError::profile_load_failed(ProfileRole::Source, os_error_text(ENOENT));
  struct Case {
    const char* what;
    ColorType color_type;
    std::string input, output;
    IccError expected;
  };
  // The rows with two faults settle the order of the checks: with both paths empty the source is
  // reported, and with an RGB output and a wrong input the output colour space is. Keep the
  // missing input first, because the literal check after the loop reads the front row.
  const std::vector<Case> cases = {
      {"missing input", ColorType::RGB, missing, cmyk, not_found},
      {"empty input path, output never looked at", ColorType::RGB, "", "", not_found},
      {"input is a directory", ColorType::RGB, directory, cmyk,
       IccError::profile_load_failed(ProfileRole::Source, os_error_text(EISDIR))},
      {"input below a plain file", ColorType::CMYK, below_file, cmyk,
       IccError::profile_load_failed(ProfileRole::Source, os_error_text(ENOTDIR))},
      {"input is a FIFO without a writer: read as empty, no waiting", ColorType::RGB, fifo, cmyk,
       IccError::profile_load_failed(ProfileRole::Source, "other os error")},
      {"output is a FIFO without a writer", ColorType::RGB, srgb, fifo,
       IccError::profile_load_failed(ProfileRole::Device, "other os error")},
      {"huge input", ColorType::RGB, huge, cmyk,
       IccError::profile_load_failed(ProfileRole::Source, os_error_text(EFBIG))},
      {"empty input file", ColorType::RGB, empty, cmyk,
       IccError::profile_load_failed(ProfileRole::Source, "other os error")},
      {"input not a profile", ColorType::RGB, text, cmyk,
       IccError::profile_load_failed(ProfileRole::Source, "other os error")},
      {"input truncated", ColorType::RGBA, truncated, cmyk,
       IccError::profile_load_failed(ProfileRole::Source, "other os error")},
      {"missing output", ColorType::RGB, srgb, missing,
       IccError::profile_load_failed(ProfileRole::Device, os_error_text(ENOENT))},
      {"output not a profile", ColorType::CMYK, cmyk, text,
       IccError::profile_load_failed(ProfileRole::Device, "other os error")},
      {"RGB image, CMYK input", ColorType::RGB, cmyk, cmyk,
       IccError::invalid_input_color_space("RGB")},
      {"RGBA image, Lab input", ColorType::RGBA, lab, cmyk,
       IccError::invalid_input_color_space("RGB")},
      {"CMYK image, RGB input", ColorType::CMYK, srgb, cmyk,
       IccError::invalid_input_color_space("CMYK")},
      {"RGB output", ColorType::RGB, srgb, srgb, IccError::invalid_output_color_space("CMYK")},
      {"RGB output and wrong input", ColorType::CMYK, srgb, srgb,
       IccError::invalid_output_color_space("CMYK")},
      {"abstract Lab output", ColorType::RGB, srgb, lab,
       IccError::invalid_output_color_space("CMYK")},
      {"CMYK device link as input", ColorType::CMYK, link, cmyk,
       IccError::transformation_creation_failed(
           std::string(primitive::kTransformCreationFailedText))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto transform = create_print_transform(c.color_type, true, c.input, c.output);
    ASSERT_FALSE(transform.has_value());
    // Compares the full message text, so role, kind and detail must all agree.
    EXPECT_EQ(EngineError(transform.error()).to_string(), EngineError(c.expected).to_string());
  }
  // The loop formats both sides with the same to_string, so a change of format would go unnoticed
  // there; this literal pins the JSON once.
  EXPECT_EQ(
      EngineError(cases.front().expected).to_string(),
      R"j({"iccError":{"profileLoadFailed":["source","No such file or directory (os error 2)"]}})j");
}

TEST(PrintTransformTest, StoredProfilesIgnoreThePathsAndFilesAreReadAsGiven) {
  // Without files the paths play no part.
  for (ColorType type : {ColorType::RGB, ColorType::RGBA, ColorType::CMYK}) {
    EXPECT_TRUE(create_print_transform(type, false, "/nonexistent", "/nonexistent").has_value());
  }
  // load_profile on its own: the stored profile per role and type.
  primitive::LcmsContext context = primitive::create_lcms_context();
  // A failed load gives a zero signature, which equals none of the colour spaces expected below,
  // so it shows as a mismatch without reading an absent profile.
  auto space = [&](ColorType type, ProfileRole role) {
    auto profile = load_profile(false, "", type, role, context.get());
    return profile ? cmsGetColorSpace(profile->get()) : cmsColorSpaceSignature{};
  };
  EXPECT_EQ(space(ColorType::RGB, ProfileRole::Source), cmsSigRgbData);
  // An RGBA image takes an RGB source profile, as alpha is no part of the colour conversion.
  EXPECT_EQ(space(ColorType::RGBA, ProfileRole::Source), cmsSigRgbData);
  EXPECT_EQ(space(ColorType::CMYK, ProfileRole::Source), cmsSigCmykData);
  // The device role gives CMYK even for an RGB image: the image type decides only the source
  // profile.
  EXPECT_EQ(space(ColorType::RGB, ProfileRole::Device), cmsSigCmykData);
  // A relative path is opened relative to the working directory, unaltered.
  test::TempDir dir;
  write(dir, "relative.icc", primitive::cmyk_profile());
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the assertions:
  // ASSERT_FALSE returns at once on failure and would leave later tests in a directory that
  // TempDir has removed.
  fs::current_path(dir.path());
  auto relative =
      load_profile(true, "relative.icc", ColorType::CMYK, ProfileRole::Device, context.get());
  // The leading space makes this the name of a file that does not exist. A loader that trimmed it
  // would find relative.icc and succeed, which the test rejects.
  auto padded =
      load_profile(true, " relative.icc", ColorType::CMYK, ProfileRole::Device, context.get());
  fs::current_path(previous);
  EXPECT_TRUE(relative.has_value());
  ASSERT_FALSE(padded.has_value());
  EXPECT_EQ(padded.error(),
            IccError::profile_load_failed(ProfileRole::Device, os_error_text(ENOENT)));
}

}  // namespace
}  // namespace engine::tintra3
