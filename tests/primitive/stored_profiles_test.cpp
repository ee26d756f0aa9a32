// The embedded profiles are the published files: size, header, description, and the MD5 of the
// whole profile (computed by md5sum, with the fields the ICC format excludes zeroed) equal to the
// profile ID that the file declares.
#include "primitive/stored_profiles.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "primitive/lcms_handles.hpp"

namespace engine::primitive {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// md5sum's digest of the profile with flags (44..47), rendering intent (64..67) and profile ID
// (84..99) set to zero, as the ICC format defines the profile ID.
std::string profile_md5(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  for (auto [begin, end] : {std::pair{44, 48}, std::pair{64, 68}, std::pair{84, 100}}) {
    std::fill(copy.begin() + begin, copy.begin() + end, std::uint8_t{0});
  }
  std::string path = (std::filesystem::temp_directory_path() / "stored_profile_XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
  std::string digest(32, '\0');
  FILE* md5sum = popen(("md5sum " + path).c_str(), "r");
  if (md5sum == nullptr || fread(digest.data(), 1, digest.size(), md5sum) != digest.size()) {
    digest = "md5sum failed";
  }
  if (md5sum != nullptr) pclose(md5sum);
  std::filesystem::remove(path);
  return digest;
}

TEST(StoredProfilesTest, AreTheByteExactPublishedProfiles) {
  struct Case {
    std::span<const std::uint8_t> bytes;
    std::size_t size;
    const char* profile_id;
    cmsProfileClassSignature device_class;
    cmsColorSpaceSignature color_space;
    double version;
    const char* description;
  };
  for (const Case& c :
       {Case{srgb_profile(), 60960, "34562abf994ccd066d2c5721d0d68c5d", cmsSigColorSpaceClass,
             cmsSigRgbData, 4.2, "sRGB v4 ICC preference perceptual intent beta"},
        Case{cmyk_profile(), 1797792, "a9ddac254a922055e0e01dcdc8146da7", cmsSigOutputClass,
             cmsSigCmykData, 2.4, "eciCMYK"}}) {
    SCOPED_TRACE(c.description);
    ASSERT_EQ(c.bytes.size(), c.size);
    EXPECT_EQ(hex(c.bytes.subspan(84, 16)), c.profile_id);

    LcmsContext context = create_lcms_context();
    LcmsProfile profile = open_profile_from_memory(context.get(), c.bytes);
    ASSERT_TRUE(profile);
    EXPECT_EQ(cmsGetDeviceClass(profile.get()), c.device_class);
    EXPECT_EQ(cmsGetColorSpace(profile.get()), c.color_space);
    EXPECT_EQ(cmsGetPCS(profile.get()), cmsSigLabData);
    EXPECT_NEAR(cmsGetProfileVersion(profile.get()), c.version, 1e-9);
    std::array<char, 128> description{};
    cmsGetProfileInfoASCII(profile.get(), cmsInfoDescription, "en", "US", description.data(),
                           description.size());
    EXPECT_STREQ(description.data(), c.description);

    // Any changed byte changes the digest.
    EXPECT_EQ(profile_md5(c.bytes), c.profile_id);
  }
}

}  // namespace
}  // namespace engine::primitive
