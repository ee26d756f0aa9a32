// thumbnail_data_uri: standard base64 with "=" padding behind the AVIF prefix, checked against
// the RFC 4648 vectors and coreutils' base64 decoder, and the size warning at 60,001 characters.
#include "lib/thumbnail_data_uri.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string_view>
#include <vector>

#include "lib/base/log.hpp"

namespace engine {
namespace {

// These tests hand byte vectors to thumbnail_data_uri and judge the string it returns. Known
// vectors are compared with literal base64, longer inputs make a round trip through the external
// base64 program, and the last test captures stderr to look for the size warning. That capture
// depends on the log filter being set first, as the warning travels through the logger and not
// through the return value.
constexpr std::string_view kPrefix = "data:image/avif;base64,";
// Searched for as a substring, so whatever the logger writes before it on the line does not
// matter.
constexpr std::string_view kWarning =
    "WARN  engine] Thumbnail is too large for websocket message\n";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ThumbnailDataUriTest, Rfc4648Vectors) {
  struct Case {
    std::string_view bytes, base64;
  };
  // Lengths 0 to 6 meet every remainder modulo 3: one byte left over gives "==", two give "=". The
  // last case produces "/" and "+", the two characters in which the URL-safe alphabet differs.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="},
                        Case{"foobar", "Zm9vYmFy"}, Case{"\xff\xfe\x3e", "//4+"}}) {
    EXPECT_EQ(thumbnail_data_uri(bytes_of(c.bytes)), std::string(kPrefix) + std::string(c.base64));
  }
}

TEST(ThumbnailDataUriTest, CoreutilsDecodesEveryLengthBackToTheBytes) {
  std::mt19937 generator(7);
  std::vector<std::uint8_t> bytes(1000);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  std::string path = (std::filesystem::temp_directory_path() / "data_uri_XXXXXX").string();
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Remainders 1, 2, 0 and 1 modulo 3.
  for (std::size_t length : {997u, 998u, 999u, 1000u}) {
    const std::string uri = thumbnail_data_uri(std::span(bytes).first(length));
    ASSERT_EQ(uri.substr(0, kPrefix.size()), kPrefix);
    FILE* out = fopen(path.c_str(), "wb");
    fwrite(uri.data() + kPrefix.size(), 1, uri.size() - kPrefix.size(), out);
    fclose(out);
    FILE* decoder = popen(("base64 -d " + path).c_str(), "r");
    // The 16 spare bytes let a decoder result that is too long show up as a longer vector.
    std::vector<std::uint8_t> decoded(length + 16);
    decoded.resize(fread(decoded.data(), 1, decoded.size(), decoder));
    EXPECT_EQ(pclose(decoder), 0);
    EXPECT_EQ(decoded, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + length));
  }
  std::filesystem::remove(path);
}

TEST(ThumbnailDataUriTest, WarnsAbove60000CharactersAndStillReturnsTheUri) {
  std::string warnings;
  log::init(log::Filter::parse("warn", warnings), false);
  // 45,000 bytes are 60,000 characters; 45,001 bytes are 60,004.
  for (auto [size, warned] : {std::pair{45000u, false}, std::pair{45001u, true}}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> avif(size, 0x5a);
    ::testing::internal::CaptureStderr();
    const std::string uri = thumbnail_data_uri(avif);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The 23 characters of the prefix do not bring the warning on: a URI of 60,023 characters
    // stays silent.
    EXPECT_EQ(uri.size(), kPrefix.size() + (warned ? 60004 : 60000));
    EXPECT_EQ(log.find(kWarning) != std::string::npos, warned) << log;
  }
}

}  // namespace
}  // namespace engine
