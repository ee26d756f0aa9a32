// The path rules of image loading and the print-size arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "primitive/loaders/image_path.hpp"
#include "primitive/loaders/load_image.hpp"

namespace engine::primitive {
namespace {

TEST(ImagePathTest, FormatFollowsTheExtensionOfTheFinalComponent) {
  struct Case {
    std::string path;
    std::optional<ImageFormat> format;
  };
  const Case cases[] = {
      {"photo.png", ImageFormat::Png},
      {"photo.PNG", ImageFormat::Png},
      {"scan.TIF", ImageFormat::Tiff},
      {"scan.Tiff", ImageFormat::Tiff},
      {"/a/b.c/scan.tiff", ImageFormat::Tiff},
      {"C:\\images\\photo.Png", ImageFormat::Png},
      {"dir.png\\photo", std::nullopt},  // "\" ends a component too
      {"dir.png/photo", std::nullopt},
      {"photo.tar.png", ImageFormat::Png},
      {"images/photo.png/", ImageFormat::Png},  // trailing separators and "." are skipped
      {"images/photo.png/.", ImageFormat::Png},
      {"photo.jpg", std::nullopt},
      {"photo", std::nullopt},
      {".png", std::nullopt},  // the dot is the first character: no extension
      {"dir/.png", std::nullopt},
      {"photo.", std::nullopt},
      {"photo.png.", std::nullopt},
      {"photo.png/..", std::nullopt},  // a final ".." has no extension
      {"", std::nullopt},
      {"/", std::nullopt},
      {"photo. png", std::nullopt},
      // Non-ASCII letters never lower-case to one of the three names: U+0130 becomes "i" with a
      // combining dot, and the Kelvin sign becomes "k".
      {"scan.T\xC4\xB0"
       "F",
       std::nullopt},
      {"scan.\xE2\x84\xAA", std::nullopt},
      {"scan.\xEF\xBD\x90ng", std::nullopt},  // fullwidth p
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_format_for(c.path), c.format) << c.path;
  }
}

TEST(ImagePathTest, FinalComponent) {
  EXPECT_EQ(final_component("a/b\\c.png"), "c.png");
  EXPECT_EQ(final_component("c.png"), "c.png");
  EXPECT_EQ(final_component("a/b//"), "b");
  EXPECT_EQ(final_component("a/b/./."), "b");
  EXPECT_EQ(final_component("a/.."), std::nullopt);
  EXPECT_EQ(final_component("///"), std::nullopt);
  EXPECT_EQ(file_extension("a.b/c"), "");
  EXPECT_EQ(file_extension("archive.tar.gz"), "gz");
}

TEST(ImagePathTest, LossyUtf8ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain.png", "plain.png"},
      {"caf\xC3\xA9.png", "caf\xC3\xA9.png"},
      {"\xF0\x9F\x96\xBC.png", "\xF0\x9F\x96\xBC.png"},  // a four-byte character
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"a\xC3", "a" + r},  // truncated at the end
      {"\xE2\x82"
       "x",
       r + "x"},                            // one incomplete sequence: one replacement
      {"\xC0\xAF", r + r},                  // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},          // a UTF-16 surrogate is not text
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
  }
}

TEST(PrintSizeInCentimetresTest, At370PixelsPerInchRoundedHalfAwayFromZero) {
  struct Case {
    std::uint64_t pixels;
    std::uint64_t centimetres;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {72, 0},   // 0.494...
      {73, 1},   // 0.501...
      {370, 3},  // 2.54 rounds up
      {1000, 7},
      {1850, 13},
      {3700, 25},
      {4000, 27},
      {4294967295ULL, 29484370},  // the largest width a decoder reports
  };
  for (const auto& c : cases)
    EXPECT_EQ(print_size_in_centimetres(c.pixels), c.centimetres) << c.pixels;
}

}  // namespace
}  // namespace engine::primitive
