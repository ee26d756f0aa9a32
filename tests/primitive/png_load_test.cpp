// PngLoader through load_image, on files made by ImageMagick and Pillow: the decoded bytes
// against what the encoder was given, and the refused layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "load_test_support.hpp"
#include "primitive/loaders/load_image.hpp"

namespace engine::primitive {
namespace {

using namespace testing;  // the loader test helpers

// High bytes of big-endian 16-bit samples.
std::vector<std::uint8_t> high_bytes(const std::vector<std::uint8_t>& samples) {
  // Big-endian order puts the high byte of each sample at the even offsets, so the bytes 12 34 AB
  // CD give 12 AB.
  std::vector<std::uint8_t> high;
  for (std::size_t i = 0; i < samples.size(); i += 2) high.push_back(samples[i]);
  return high;
}

// Each case goes through the encoder twice, plain and interlaced, and both files must decode to
// the same bytes, because interlacing changes only the order in which pixels are stored.
TEST(PngLoadTest, TruecolourFilesDecodeToTheEncodedSamples) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* raw_format;  // ImageMagick's raw input: rgb or rgba
    int depth;
    const char* options;  // output type and layout
    ColorType type;
  };
  const Case cases[] = {
      {"rgb8", "rgb", 8, "png24:", ColorType::RGB},
      {"rgb16", "rgb", 16, "png48:", ColorType::RGB},
      {"rgba8", "rgba", 8, "png32:", ColorType::RGBA},
      {"rgba16", "rgba", 16, "png64:", ColorType::RGBA},
  };
  for (const auto& c : cases) {
    for (const bool interlaced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interlaced ? " interlaced" : ""));
      const std::size_t channels = channel_count(c.type);
      // The depth doubles as the seed, so both passes of a case encode identical samples. For
      // rgba16 the size is 37 × 23 × 4 channels × 2 bytes = 6,808 bytes.
      const auto samples = pattern_bytes(kWidth * kHeight * channels * (c.depth / 8), c.depth);
      const std::string raw = dir.file(std::string(c.name) + ".raw");
      const std::string png = dir.file(std::string(c.name) + (interlaced ? "-i" : "") + ".png");
      write_file(raw, samples);
      // The raw file has no header, so size, depth and byte order must all be given here. "-endian
      // MSB" makes ImageMagick read 16-bit samples high byte first, which is the order high_bytes
      // relies on. The options end in a format prefix such as "png48:" that has to stand directly
      // before the output path, since it forces the colour type and depth that the encoder might
      // otherwise reduce.
      ASSERT_TRUE(run("convert " + kSize + "-depth " + std::to_string(c.depth) + " -endian MSB " +
                      c.raw_format + ":" + raw + (interlaced ? " -interlace PNG " : " ") +
                      c.options + png));
      const auto loaded = load_image(png);
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(loaded->image->color_type(), c.type);
      // The result carries the colour type twice, as the image's enum value and as text, and the
      // two have to agree.
      EXPECT_EQ(loaded->color_type, display_text(c.type));
      EXPECT_EQ(loaded->image->width(), kWidth);
      EXPECT_EQ(loaded->image->height(), kHeight);
      // 16-bit samples keep their high byte; nothing is gamma or colour corrected.
      EXPECT_EQ(image_bytes(*loaded->image), c.depth == 16 ? high_bytes(samples) : samples);
    }
  }
}

// The expected pixels are built by looking each index up in the palette that Pillow was given, so
// the test depends on the loader for nothing but the result.
TEST(PngLoadTest, PalettesExpandToRgbOrToRgbaWithTheirTransparency) {
  ScratchDir dir;
  // Palette sizes that Pillow writes with 1, 2, 4 and 8 bits per index.
  for (const int colours : {2, 4, 16, 200}) {
    for (const bool transparency : {false, true}) {
      SCOPED_TRACE(std::to_string(colours) + (transparency ? " colours with tRNS" : " colours"));
      auto indices = pattern_bytes(kWidth * kHeight, colours);
      // Wraps the random bytes into the palette's range, as an index beyond it would have no
      // colour to expand to: with 200 colours, 255 becomes 55.
      for (auto& index : indices) index %= colours;
      // The offsets 1000 and 2000 keep the palette and alpha seeds apart from the index seed, so
      // the three byte sequences are unrelated.
      const auto palette = pattern_bytes(colours * 3, 1000 + colours);
      // Alpha for the first half of the entries only: the rest are opaque.
      const auto alpha = pattern_bytes(colours / 2, 2000 + colours);
      write_file(dir.file("indices"), indices);
      write_file(dir.file("palette"), palette);
      write_file(dir.file("alpha"), alpha);
      const std::string png = dir.file("palette.png");
      // The script may contain double quotes only, because run_python wraps it in single quotes
      // for the shell. It joins d and the file names as plain strings, so dir.file("") has to end
      // in a separator.
      ASSERT_TRUE(
          run_python("from PIL import Image\n"
                     "d = \"" +
                     dir.file("") +
                     "\"\n"
                     "im = Image.frombytes(\"P\", (37, 23), open(d + \"indices\", \"rb\").read())\n"
                     "im.putpalette(open(d + \"palette\", \"rb\").read())\n"
                     "extra = {\"transparency\": open(d + \"alpha\", \"rb\").read()} if " +
                     (transparency ? "True" : "False") +
                     " else {}\n"
                     "im.save(\"" +
                     png + "\", **extra)\n"));
      const auto loaded = load_image(png);
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      const std::size_t channels = transparency ? 4 : 3;
      std::vector<std::uint8_t> expected;
      for (const auto index : indices) {
        for (int c = 0; c < 3; ++c) expected.push_back(palette[index * 3 + c]);
        // With 16 colours there are 8 alpha bytes: index 7 takes alpha[7], while index 8 has no
        // entry and is opaque.
        if (transparency) expected.push_back(index < alpha.size() ? alpha[index] : 255);
      }
      EXPECT_EQ(loaded->image->channels(), channels);
      EXPECT_EQ(loaded->color_type, transparency ? "RGBA" : "RGB");
      EXPECT_EQ(image_bytes(*loaded->image), expected);
    }
  }
}

TEST(PngLoadTest, TruecolourWithATransparencyChunkGainsAlpha) {
  ScratchDir dir;
  auto samples = pattern_bytes(kWidth * kHeight * 3, 7);
  // Every fifth pixel takes the transparent colour.
  for (std::size_t p = 0; p < kWidth * kHeight; p += 5) {
    // Pixel p owns the bytes from p * 3 to p * 3 + 2, so pixel 5 is written at 15, 16 and 17.
    samples[p * 3] = 10, samples[p * 3 + 1] = 20, samples[p * 3 + 2] = 30;
  }
  write_file(dir.file("rgb"), samples);
  const std::string png = dir.file("trns.png");
  ASSERT_TRUE(
      run_python("from PIL import Image\n"
                 "im = Image.frombytes(\"RGB\", (37, 23), open(\"" +
                 dir.file("rgb") +
                 "\", \"rb\").read())\n"
                 "im.save(\"" +
                 png + "\", transparency=(10, 20, 30))\n"));
  const auto loaded = load_image(png);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  std::vector<std::uint8_t> expected;
  for (std::size_t p = 0; p < kWidth * kHeight; ++p) {
    const std::uint8_t* rgb = &samples[p * 3];
    expected.insert(expected.end(), rgb, rgb + 3);
    // Transparency is decided by the colour and not by the position: a random pixel that happens
    // to equal (10, 20, 30) must become transparent too. All three channels have to match.
    expected.push_back(rgb[0] == 10 && rgb[1] == 20 && rgb[2] == 30 ? 0 : 255);
  }
  EXPECT_EQ(loaded->color_type, "RGBA");
  EXPECT_EQ(image_bytes(*loaded->image), expected);
}

TEST(PngLoadTest, GreyscaleLayoutsAreRefused) {
  ScratchDir dir;
  write_file(dir.file("grey"), pattern_bytes(kWidth * kHeight, 3));
  write_file(dir.file("grey-alpha"), pattern_bytes(kWidth * kHeight * 2, 4));
  const std::string grey = "convert " + kSize + "-depth 8 gray:" + dir.file("grey") + " ";
  const std::string grey_alpha =
      "convert " + kSize + "-depth 8 graya:" + dir.file("grey-alpha") + " ";
  // The defines pin the PNG colour type, 0 for grey and 4 for grey with alpha, so that the encoder
  // can't choose another layout for these pixels.
  const std::string commands[] = {
      grey + "-define png:color-type=0 -define png:bit-depth=8 png:" + dir.file("g8.png"),
      grey + "-define png:color-type=0 -define png:bit-depth=16 png:" + dir.file("g16.png"),
      grey + "-monochrome -define png:color-type=0 png:" + dir.file("g1.png"),
      grey_alpha + "-define png:color-type=4 png:" + dir.file("ga.png"),
  };
  for (const auto& command : commands) ASSERT_TRUE(run(command));
  // A greyscale file with a transparency chunk becomes grey with alpha: refused as well.
  ASSERT_TRUE(
      run_python("from PIL import Image\n"
                 "Image.new(\"L\", (5, 4), 9).save(\"" +
                 dir.file("gt.png") + "\", transparency=9)\n"));
  for (const char* name : {"g8.png", "g16.png", "g1.png", "ga.png", "gt.png"}) {
    SCOPED_TRACE(name);
    // Confirms that the encoder really wrote a grey file; otherwise a refusal below would say
    // nothing about greyscale. The pipeline's exit status is that of grep, which is 0 only on a
    // match.
    ASSERT_TRUE(run("file " + dir.file(name) + " | grep -q gray"));
    const auto loaded = load_image(dir.file(name));
    // load_error returns null for a load that succeeded, so this has to stop the test before the
    // pointer is dereferenced.
    ASSERT_NE(load_error(loaded), nullptr);
    EXPECT_EQ(load_error(loaded)->kind, LoadError::Kind::UnsupportedColorType);
  }
}

TEST(PngLoadTest, BrokenFilesAreDecodingErrorsWithLibpngsMessage) {
  ScratchDir dir;
  write_file(dir.file("rgb"), pattern_bytes(kWidth * kHeight * 3, 5));
  const std::string good = dir.file("good.png");
  // Without ancillary chunks, whose CRC errors libpng only warns about.
  ASSERT_TRUE(
      run("convert " + kSize + "-depth 8 rgb:" + dir.file("rgb") + " -strip png24:" + good));
  const auto bytes = testing::read_file(good);
  // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, CRC 4), so the
  // next chunk starts at 33 and its type at 37. Finding IDAT there proves that no other chunk lies
  // between, which the fixed offsets below depend on.
  ASSERT_EQ(std::string(bytes.begin() + 37, bytes.begin() + 41), "IDAT");

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;  // the message, or its start when it ends in "*"
  };
  std::vector<std::uint8_t> bad_crc = bytes;
  bad_crc[29] ^= 0xFF;  // the CRC of IHDR
  std::vector<std::uint8_t> bad_data = bytes;
  bad_data[100] ^= 0x55;  // inside the compressed image data
  // The 20-byte cut ends inside IHDR, after the width, and the half file ends inside the image
  // data, so truncation is tried both in the header and in the pixels.
  const Case cases[] = {
      {"empty.png", {}, "unexpected end of file"},
      {"text.png", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "Not a PNG file"},
      {"header.png", {bytes.begin(), bytes.begin() + 20}, "unexpected end of file"},
      {"crc.png", bad_crc, "IHDR: CRC error"},
      {"half.png", {bytes.begin(), bytes.begin() + bytes.size() / 2}, "unexpected end of file"},
      {"data.png", bad_data, "IDAT: *"},  // zlib notices before the chunk's CRC is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file(c.name), c.bytes);
    const auto loaded = load_image(dir.file(c.name));
    ASSERT_NE(load_error(loaded), nullptr);
    EXPECT_EQ(load_error(loaded)->kind, LoadError::Kind::DecodingPng);
    const std::string message = c.message;
    // Only the start is compared here, because the rest of the text is zlib's own wording.
    if (message.ends_with('*')) {
      EXPECT_TRUE(load_error(loaded)->text.starts_with(message.substr(0, message.size() - 1)))
          << load_error(loaded)->text;
    } else {
      EXPECT_EQ(load_error(loaded)->text, message);
    }
  }
}

TEST(PngLoadTest, AnInvalidColourTypeAndDepthPairNamesTheRule) {
  ScratchDir dir;
  // IHDR of a 1 × 1 truecolour image with 4 bits per sample, which PNG does not allow.
  const std::vector<std::uint8_t> file = {
      0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',  // signature
      0,    0,   0,   13,  'I',  'H',  'D',  'R',  0,    0,    0,    1,    0,
      0,    0,   1,   4,   2,    0,    0,    0,    0x55, 0x87, 0xBE, 0xDF,  // CRC of the chunk
  };
  // The file stops after IHDR, and its CRC has to be correct: otherwise the load would end with
  // the CRC error and never reach the check of the pair.
  write_file(dir.file("pair.png"), file);
  const auto loaded = load_image(dir.file("pair.png"));
  ASSERT_NE(load_error(loaded), nullptr);
  EXPECT_EQ(load_error(loaded)->kind, LoadError::Kind::DecodingPng);
  // libpng reports the broken rule as a warning and then fails with this general message, so the
  // error text has to hold both for the cause to be visible.
  EXPECT_NE(load_error(loaded)->text.find("Invalid IHDR data"), std::string::npos);
  EXPECT_NE(load_error(loaded)->text.find("color type/bit depth combination"), std::string::npos)
      << load_error(loaded)->text;
}

}  // namespace
}  // namespace engine::primitive
