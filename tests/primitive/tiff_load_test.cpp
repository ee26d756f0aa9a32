// TiffLoader on files made by ImageMagick and rewritten by libtiff's tiffcp in every layout
// and compression it writes: the decoded bytes against what the encoder was given, the
// refused layouts, and the three limits.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "load_test_support.hpp"
#include "primitive/loaders/load_image.hpp"
#include "primitive/loaders/tiff_loader.hpp"
#include "primitive/loaders/tiff_strip_reader.hpp"

namespace engine::primitive {
namespace {

using namespace testing;  // the loader test helpers

// A TIFF written by ImageMagick from `samples` (`raw_format`: rgb, rgba or cmyk; 8 bits).
std::string make_tiff(const ScratchDir& dir, const std::string& name, const char* raw_format,
                      const char* type, const std::vector<std::uint8_t>& samples) {
  const std::string raw = dir.file(name + ".raw");
  const std::string tiff = dir.file(name + ".tif");
  write_file(raw, samples);
  run("convert " + kSize + "-depth 8 " + raw_format + ":" + raw + " -type " + type +
      " -compress None " + tiff);
  return tiff;
}

TEST(TiffLoadTest, EveryLayoutAndCompressionDecodesToTheEncodedSamples) {
  ScratchDir dir;
  struct Base {
    const char* raw_format;
    const char* type;
    ColorType color_type;
  };
  const Base bases[] = {
      {"rgb", "TrueColor", ColorType::RGB},
      {"rgba", "TrueColorAlpha", ColorType::RGBA},
      {"cmyk", "ColorSeparation", ColorType::CMYK},
  };
  // tiffcp options for every layout: compressions, strips of several rows (the last one
  // short), tiles cut at the right and bottom edges, separate planes, BigTIFF.
  const char* layouts[] = {
      "",
      "-c lzw",
      "-c lzw:2",  // with the horizontal predictor
      "-c zip",
      "-c packbits",
      "-r 5",
      "-t -w 16 -l 16",
      "-t -w 16 -l 16 -c zip",
      "-p separate",
      "-p separate -r 4 -c lzw",
      "-p separate -t -w 16 -l 32",
      "-8 -c zip",
  };
  for (const auto& base : bases) {
    const std::size_t channels = channel_count(base.color_type);
    const auto samples = pattern_bytes(kWidth * kHeight * channels, channels);
    const std::string source = make_tiff(dir, base.raw_format, base.raw_format, base.type, samples);
    for (const char* layout : layouts) {
      SCOPED_TRACE(std::string(base.raw_format) + " tiffcp " + layout);
      const std::string tiff = dir.file("layout.tif");
      ASSERT_TRUE(run(std::string("tiffcp ") + layout + " " + source + " " + tiff));
      const auto loaded = load_image(tiff);
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(loaded->image->color_type(), base.color_type);
      EXPECT_EQ(loaded->width, kWidth);
      EXPECT_EQ(loaded->height, kHeight);
      EXPECT_EQ(image_bytes(*loaded->image), samples);
    }
  }
}

TEST(TiffLoadTest, JpegCompressedYCbCrIsReadAsRgb) {
  ScratchDir dir;
  // A smooth picture, which JPEG keeps close to its samples.
  std::vector<std::uint8_t> samples;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      samples.insert(samples.end(),
                     {static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 10), 128});
    }
  }
  const std::string source = make_tiff(dir, "smooth", "rgb", "TrueColor", samples);
  const std::string tiff = dir.file("ycbcr.tif");
  ASSERT_TRUE(run("tiffcp -c jpeg:90 " + source + " " + tiff));
  ASSERT_TRUE(run("tiffinfo " + tiff + " | grep -q YCbCr"));
  const auto loaded = load_image(tiff);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->color_type, "RGB");
  const auto bytes = image_bytes(*loaded->image);
  ASSERT_EQ(bytes.size(), samples.size());
  int worst = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    worst = std::max(worst, std::abs(bytes[i] - samples[i]));
  EXPECT_LE(worst, 24);
}

TEST(TiffLoadTest, ColourTypeIsTestedBeforeBitDepth) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* input;  // ImageMagick's raw format and depth
    int bytes_per_pixel;
    const char* options;
    LoadError::Kind kind;
  };
  constexpr auto kBitDepth = LoadError::Kind::UnsupportedBitDepth;
  constexpr auto kColorType = LoadError::Kind::UnsupportedColorType;
  const Case cases[] = {
      {"rgb16", "-depth 16 rgb", 6, "-type TrueColor", kBitDepth},
      {"rgba16", "-depth 16 rgba", 8, "-type TrueColorAlpha", kBitDepth},
      {"cmyk16", "-depth 16 cmyk", 8, "-type ColorSeparation", kBitDepth},
      {"float", "-depth 8 rgb", 3, "-define quantum:format=floating-point -depth 32 -compress zip",
       kBitDepth},
      {"grey8", "-depth 8 gray", 1, "-type Grayscale", kColorType},
      {"grey16", "-depth 16 gray", 2, "-type Grayscale", kColorType},
      {"greyalpha", "-depth 8 graya", 2, "-type GrayscaleAlpha", kColorType},
      {"bilevel", "-depth 8 gray", 1, "-type Bilevel", kColorType},
      {"palette", "-depth 8 rgb", 3, "-type Palette", kColorType},
      {"cmyka", "-depth 8 cmyka", 5, "-type ColorSeparationAlpha", kColorType},
      {"lab", "-depth 8 rgb", 3, "-colorspace Lab", kColorType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = dir.file(std::string(c.name) + ".raw");
    const std::string tiff = dir.file(std::string(c.name) + ".tif");
    write_file(raw, pattern_bytes(kWidth * kHeight * c.bytes_per_pixel, c.bytes_per_pixel));
    ASSERT_TRUE(run("convert " + kSize + c.input + ":" + raw + " " + c.options + " " + tiff));
    const auto loaded = load_image(tiff);
    ASSERT_NE(load_error(loaded), nullptr);
    EXPECT_EQ(load_error(loaded)->kind, c.kind) << loaded.error().to_string();
  }
}

std::expected<std::unique_ptr<TiffLoader>, LoadError> open_tiff(const std::string& path,
                                                                DecodeLimits limits) {
  auto file = ImageFile::open(path);
  if (!file) return std::unexpected(file.error());
  return TiffLoader::open(std::move(*file), "limits.tif", limits);
}

std::string decode_error(const std::string& path, DecodeLimits limits) {
  auto loader = open_tiff(path, limits);
  if (!loader) return "open: " + loader.error().text;
  auto image = (*loader)->decode({});
  if (image) return "decoded";
  const auto* error = std::get_if<LoadError>(&image.error().value());
  if (error == nullptr) return image.error().to_string();
  EXPECT_EQ(error->kind, LoadError::Kind::DecodingTiff);
  return error->text;
}

TEST(TiffLoadTest, LimitsAreCheckedByTheLoaderAndNamedInItsMessages) {
  ScratchDir dir;
  // Limits well above libtiff's own small allocations while it reads a directory, which the
  // strip or tile limit bounds as well.
  write_file(dir.file("rgb"), pattern_bytes(100 * 60 * 3, 11));
  const std::string source = dir.file("source.tif");
  ASSERT_TRUE(run("convert -size 100x60 -depth 8 rgb:" + dir.file("rgb") +
                  " -type TrueColor -compress None " + source));
  const std::string strip = dir.file("strip.tif");
  ASSERT_TRUE(run("tiffcp -c lzw -r 60 " + source + " " + strip));
  const std::string tiles = dir.file("tiles.tif");
  ASSERT_TRUE(run("tiffcp -t -w 32 -l 32 " + source + " " + tiles));
  const std::string described = dir.file("described.tif");
  ASSERT_TRUE(run("tiffcp " + source + " " + described));
  ASSERT_TRUE(run("tiffset -s 270 '" + std::string(200, 'd') + "' " + described));

  const DecodeLimits generous;
  for (const auto& path : {source, strip, tiles, described}) {
    EXPECT_EQ(decode_error(path, generous), "decoded") << path;
  }

  DecodeLimits small_buffer;
  small_buffer.decoded_buffer = 17999;  // one byte short of 100 × 60 × 3
  EXPECT_EQ(decode_error(source, small_buffer),
            "decoded image buffer of 18000 bytes (0.0 GiB) exceeds the decoded image buffer "
            "limit of 17999 bytes");

  DecodeLimits small_memory;
  small_memory.memory = MemoryBudget{10000, 0};
  const std::string memory_error = decode_error(source, small_memory);
  EXPECT_TRUE(memory_error.starts_with(R"({"runtimeError":{"MemoryBudgetExceeded":"needs )"))
      << memory_error;
  EXPECT_TRUE(memory_error.ends_with(R"x( bytes, budget 10000 (ENGINE_MEMORY_BUDGET)"}})x"))
      << memory_error;

  DecodeLimits small_strip;
  small_strip.strip_or_tile = 10000;  // the one LZW strip holds more than 18000 bytes
  const std::string strip_error = decode_error(strip, small_strip);
  EXPECT_TRUE(strip_error.starts_with("strip 0 holds ")) << strip_error;
  EXPECT_TRUE(strip_error.ends_with(
      " bytes before decompression, more than the strip or tile limit of 10000 bytes"))
      << strip_error;
  small_strip.strip_or_tile = 3000;  // a decoded 32 × 32 RGB tile has 3072 bytes
  EXPECT_EQ(decode_error(tiles, small_strip),
            "a decoded tile of 3072 bytes is more than the strip or tile limit of 3000 bytes");

  DecodeLimits small_entry;
  small_entry.directory_entry = 200;  // the description has 201 bytes with its terminator
  EXPECT_EQ(decode_error(described, small_entry),
            "open: directory entry of tag 270 holds 201 bytes of value data, more than the "
            "directory entry limit of 200 bytes");
  small_entry.directory_entry = 201;
  EXPECT_EQ(decode_error(described, small_entry), "decoded");
}

TEST(TiffLoadTest, BrokenFilesAreDecodingErrorsWithLibtiffsMessage) {
  ScratchDir dir;
  const auto samples = pattern_bytes(kWidth * kHeight * 3, 13);
  const std::string good = make_tiff(dir, "good", "rgb", "TrueColor", samples);
  const std::string lzw = dir.file("lzw.tif");
  ASSERT_TRUE(run("tiffcp -c lzw " + good + " " + lzw));
  const auto bytes = testing::read_file(good);
  const auto lzw_bytes = testing::read_file(lzw);
  // Pillow writes the directory before the pixels, so a cut file keeps its directory.
  write_file(dir.file("rgb"), samples);
  const std::string pillow = dir.file("pillow.tif");
  ASSERT_TRUE(
      testing::run_python("from PIL import Image\n"
                          "Image.frombytes(\"RGB\", (37, 23), open(\"" +
                          dir.file("rgb") + "\", \"rb\").read()).save(\"" + pillow + "\")\n"));
  auto truncated = testing::read_file(pillow);
  truncated.resize(truncated.size() - 1000);
  // The same file, long enough for its pixels, but with its strip moved to 1000 bytes before
  // its end.
  auto moved = testing::read_file(pillow);
  ASSERT_EQ(std::vector<std::uint8_t>(moved.begin() + 4, moved.begin() + 8),
            (std::vector<std::uint8_t>{8, 0, 0, 0}));  // the directory follows the header
  const std::size_t entries = moved[8] | moved[9] << 8;
  moved.resize(moved.size() + 2000, 0);
  bool patched = false;
  for (std::size_t e = 0; e < entries; ++e) {
    std::uint8_t* entry = &moved[10 + 12 * e];
    if ((entry[0] | entry[1] << 8) != 273) continue;  // StripOffsets, one LONG
    const std::uint32_t offset = static_cast<std::uint32_t>(moved.size() - 1000);
    for (int i = 0; i < 4; ++i) entry[8 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
    patched = true;
  }
  ASSERT_TRUE(patched);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message_part;
  };
  std::vector<std::uint8_t> bad_lzw = lzw_bytes;
  for (std::size_t i = 8; i < 208; ++i) bad_lzw[i] = 0xFF;  // codes beyond the table
  const Case cases[] = {
      {"empty.tif", {}, "Cannot read TIFF header"},
      {"text.tif", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "Not a TIFF"},
      {"header.tif", {bytes.begin(), bytes.begin() + 8}, "directory"},
      // Cut short: refused before the pixels are read.
      {"truncated.tif", truncated, "more image data than a file of 1693 bytes can hold"},
      {"moved.tif", moved, "got 1000 bytes, expected 2553"},
      {"bad-lzw.tif", bad_lzw, "code not yet in table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file(c.name), c.bytes);
    const auto loaded = load_image(dir.file(c.name));
    ASSERT_NE(load_error(loaded), nullptr);
    EXPECT_EQ(load_error(loaded)->kind, LoadError::Kind::DecodingTiff);
    EXPECT_NE(load_error(loaded)->text.find(c.message_part), std::string::npos)
        << load_error(loaded)->text;
  }
}

// Rewrites entry `index` of the strip or tile array `strip_tag` or `tile_tag` (SHORT or LONG
// values) in the first directory of the little-endian classic TIFF `file`, as libtiff's tiffcp
// writes them.
void set_strile_value(std::vector<std::uint8_t>& file, std::uint32_t strip_tag,
                      std::uint32_t tile_tag, std::size_t index, std::uint32_t value) {
  auto get = [&file](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint32_t{file.at(at + i)} << (8 * i);
    return v;
  };
  ASSERT_EQ(get(0, 4), 0x002A4949u);  // "II", 42
  const std::size_t directory = get(4, 4);
  for (std::size_t e = 0; e < get(directory, 2); ++e) {
    const std::size_t entry = directory + 2 + 12 * e;
    const std::uint32_t tag = get(entry, 2);
    if (tag != strip_tag && tag != tile_tag) continue;
    const int size = get(entry + 2, 2) == TIFF_SHORT ? 2 : 4;
    const std::uint32_t values = get(entry + 4, 4);
    ASSERT_LT(index, values);
    const std::size_t at = (values * size <= 4 ? entry + 8 : get(entry + 8, 4)) + index * size;
    for (int i = 0; i < size; ++i) file.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
    return;
  }
  FAIL() << "no tag " << strip_tag << " or " << tile_tag;
}

void set_byte_count(std::vector<std::uint8_t>& file, std::size_t index, std::uint32_t count) {
  set_strile_value(file, TIFFTAG_STRIPBYTECOUNTS, TIFFTAG_TILEBYTECOUNTS, index, count);
}

TEST(TiffLoadTest, UncompressedStripsAndTilesShorterThanTheirDataAreRefused) {
  ScratchDir dir;
  const auto samples = pattern_bytes(kWidth * kHeight * 3, 17);
  const std::string source = make_tiff(dir, "source", "rgb", "TrueColor", samples);
  struct Case {
    const char* layout;  // tiffcp options
    std::size_t index;   // the strip or tile whose byte count is rewritten
    std::uint32_t count;
    const char* error;  // nullptr: the image loads
  };
  const Case cases[] = {
      // One strip per plane of 37 × 23 bytes; the second plane's count is short, so reading
      // it whole would run on into the third plane.
      {"-p separate -r 1000", 1, 300,
       "strip 1 holds 300 bytes, fewer than the 851 bytes of its uncompressed rows"},
      {"-p separate -r 1000", 2, 850,
       "strip 2 holds 850 bytes, fewer than the 851 bytes of its uncompressed rows"},
      // Strips of 5 rows, 555 bytes; the last one has 3 rows, 333 bytes.
      {"-r 5", 2, 554,
       "strip 2 holds 554 bytes, fewer than the 555 bytes of its uncompressed rows"},
      {"-r 5", 4, 332,
       "strip 4 holds 332 bytes, fewer than the 333 bytes of its uncompressed rows"},
      {"-r 5", 4, 333, nullptr},
      // Planes in strips of 4 rows: strips 0 to 5 hold the first plane, 6 to 11 the second.
      {"-p separate -r 4", 8, 147,
       "strip 8 holds 147 bytes, fewer than the 148 bytes of its uncompressed rows"},
      {"-p separate -r 4", 11, 110,
       "strip 11 holds 110 bytes, fewer than the 111 bytes of its uncompressed rows"},
      // Tiles of 16 × 16 are stored whole, edge tiles with their padding.
      {"-t -w 16 -l 16", 5, 767,
       "tile 5 holds 767 bytes, fewer than the 768 bytes of an uncompressed tile"},
      {"-p separate -t -w 16 -l 16", 8, 200,
       "tile 8 holds 200 bytes, fewer than the 256 bytes of an uncompressed tile"},
      // libtiff itself replaces a zero or short count of a single uncompressed strip with the
      // size of the image as it reads the directory.
      {"-r 1000", 0, 0, nullptr},
      {"-r 1000", 0, 300, nullptr},
      // Compressed strips say where their data end; the decoder reads no further.
      {"-c lzw -r 5", 0, 100, "LZWDecode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " count " + std::to_string(c.index) + " " +
                 std::to_string(c.count));
    const std::string copied = dir.file("copied.tif");
    ASSERT_TRUE(run(std::string("tiffcp ") + c.layout + " " + source + " " + copied));
    auto bytes = testing::read_file(copied);
    set_byte_count(bytes, c.index, c.count);
    const std::string path = dir.file("short.tif");
    write_file(path, bytes);
    const auto loaded = load_image(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(image_bytes(*loaded->image), samples);
      continue;
    }
    ASSERT_NE(load_error(loaded), nullptr) << (loaded ? "loaded" : loaded.error().to_string());
    EXPECT_EQ(load_error(loaded)->kind, LoadError::Kind::DecodingTiff);
    EXPECT_NE(load_error(loaded)->text.find(c.error), std::string::npos)
        << load_error(loaded)->text;
    // libtiff's own tools stop on the same file.
    EXPECT_NE(std::system(("tiffcp " + path + " " + dir.file("out.tif") + " 2>/dev/null").c_str()),
              0);
  }
}

// Strips and tiles of more than kTiffPieceBytes, uncompressed, are read in pieces; the pixels are
// those the encoder was given, in every layout that makes such strips or tiles, and in those that
// libtiff reads itself (the last, shorter strip; a single contiguous strip, which libtiff cuts
// into strips of its own as it reads the directory). A file cut short inside such a strip is
// refused with libtiff's own message.
TEST(TiffLoadTest, LongUncompressedStripsAndTilesAreReadInPiecesToTheSameBytes) {
  ScratchDir dir;
  constexpr int kLargeWidth = 2400;
  constexpr int kLargeHeight = 2000;
  const std::string size = "-size 2400x2000 ";
  struct Base {
    const char* raw_format;
    const char* type;
    std::size_t channels;
  };
  const Base bases[] = {{"rgb", "TrueColor", 3}, {"cmyk", "ColorSeparation", 4}};
  struct Layout {
    const char* options;      // tiffcp's
    std::uint64_t rgb_bytes;  // the bytes of the first strip or tile of the RGB picture
  };
  const Layout layouts[] = {
      {"-r 800", 800 * 2400 * 3},                       // three strips, the last of 400 rows
      {"-r 800 -f lsb2msb", 800 * 2400 * 3},            // each byte's bits stored LSB first
      {"-8 -r 800", 800 * 2400 * 3},                    // BigTIFF
      {"-p separate -r 2000", 2000 * 2400},             // one strip a plane
      {"-t -w 1536 -l 1024", 1536 * 1024 * 3},          // tiles cut at the right and bottom
      {"-p separate -t -w 2048 -l 2304", 2048 * 2304},  // a plane's tiles
      {"-r 2000", 2000 * 2400 * 3},  // one strip, which libtiff cuts into strips of one row
  };
  for (const Layout& layout : layouts) {
    if (std::string(layout.options) != "-r 2000") {
      EXPECT_GT(layout.rgb_bytes, kTiffPieceBytes) << layout.options;
    }
  }
  for (const Base& base : bases) {
    const auto samples = pattern_bytes(std::size_t{kLargeWidth} * kLargeHeight * base.channels, 5);
    const std::string raw = dir.file("large.raw");
    write_file(raw, samples);
    const std::string source = dir.file(std::string("large-") + base.raw_format + ".tif");
    ASSERT_TRUE(run("convert " + size + "-depth 8 " + base.raw_format + ":" + raw + " -type " +
                    base.type + " -compress None " + source));
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(base.raw_format) + " tiffcp " + layout.options);
      const std::string tiff = dir.file("large-layout.tif");
      ASSERT_TRUE(run(std::string("tiffcp -c none ") + layout.options + " " + source + " " + tiff));
      const auto loaded = load_image(tiff);
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(loaded->width, static_cast<std::uint64_t>(kLargeWidth));
      EXPECT_EQ(loaded->height, static_cast<std::uint64_t>(kLargeHeight));
      EXPECT_TRUE(image_bytes(*loaded->image) == samples);
    }
  }

  // The second strip of 5.76 MB moved to 1000 bytes before the end of the file: libtiff reads
  // what there is and gives its message, as when it read the strip whole itself.
  const std::string tiff = dir.file("moved.tif");
  ASSERT_TRUE(run("tiffcp -c none -r 800 " + dir.file("large-rgb.tif") + " " + tiff));
  auto bytes = testing::read_file(tiff);
  set_strile_value(bytes, TIFFTAG_STRIPOFFSETS, TIFFTAG_TILEOFFSETS, 1,
                   static_cast<std::uint32_t>(bytes.size() - 1000));
  write_file(tiff, bytes);
  const auto loaded = load_image(tiff);
  ASSERT_NE(load_error(loaded), nullptr) << (loaded ? "loaded" : loaded.error().to_string());
  EXPECT_EQ(load_error(loaded)->kind, LoadError::Kind::DecodingTiff);
  EXPECT_NE(load_error(loaded)->text.find("got 1000 bytes, expected 5760000"), std::string::npos)
      << load_error(loaded)->text;
}

// The bytes that thread `tid` of this process has read so far (its rchar).
std::uint64_t bytes_read_by(pid_t tid) {
  std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar for thread " << tid;
  return 0;
}

// A stop requested while a long uncompressed strip is read ends the load within one piece of it:
// the loader's thread reads at most kTiffPieceBytes after the request. The stop is requested as
// soon as the thread has read more than the header's read-ahead window, which is within the
// first strip unless this thread was held up; the attempt is made again then. (Read whole, the
// strip's bytes all arrive in one read, and a stop cannot come inside it.)
TEST(TiffLoadTest, AStopIsSeenWithinALongUncompressedStrip) {
  ScratchDir dir;
  // 6000 × 4000 RGB noise in separate planes, one strip each: 24 MB a strip.
  constexpr std::uint64_t kStrip = 6000 * 4000;
  const std::string raw = dir.file("noise.raw");
  write_file(raw, pattern_bytes(kStrip * 3, 9));
  const std::string tiff = dir.file("planes.tif");
  ASSERT_TRUE(run("convert -size 6000x4000 -depth 8 rgb:" + raw + " -compress None " +
                  dir.file("contiguous.tif")));
  ASSERT_TRUE(run("tiffcp -c none -p separate -r 4000 " + dir.file("contiguous.tif") + " " + tiff));
  // What the loader reads before the first strip: the header's read-ahead window and less.
  constexpr std::uint64_t kBeforeStrips = std::uint64_t{3} << 19;  // 1.5 MiB

  bool within_the_first_strip = false;
  for (int attempt = 0; attempt < 20 && !within_the_first_strip; ++attempt) {
    std::stop_source source;
    std::atomic<pid_t> tid{0};
    std::atomic<std::uint64_t> start{0};
    std::atomic<bool> go{false};
    std::uint64_t end = 0;
    std::optional<std::expected<LoadedImage, EngineError>> result;
    std::thread loader([&] {
      const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
      start = bytes_read_by(self);
      tid = self;
      while (!go) std::this_thread::yield();
      result = load_image(tiff, source.get_token());
      end = bytes_read_by(self);
    });
    while (tid == 0) std::this_thread::yield();
    go = true;
    while (bytes_read_by(tid) < start + kBeforeStrips) {
    }
    source.request_stop();
    const std::uint64_t at_stop = bytes_read_by(tid);
    loader.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), EngineError(RuntimeError::cancelled()));
    if (at_stop - start >= kStrip) continue;  // held up past the first strip: again
    within_the_first_strip = true;
    EXPECT_LE(end - at_stop, kTiffPieceBytes)
        << "read " << at_stop - start << " bytes before the stop and " << end - at_stop
        << " after it";
  }
  EXPECT_TRUE(within_the_first_strip) << "the stop never came within the first strip";
}

// Associated alpha made straight: min(255, (c × 255 + a / 2) / a), and 0 when a is 0.
std::uint8_t straight(unsigned c, unsigned a) {
  return a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
}

TEST(TiffLoadTest, AssociatedAlphaIsMadeStraightAndOtherAlphaKeptAsItIs) {
  ScratchDir dir;
  // Every pairing of a colour sample with an alpha: red is x, alpha is y; green and blue run
  // the other way and across, so both fall above their alpha as well (premultiplied samples
  // never should, but files may hold them).
  constexpr int kSide = 256;
  std::vector<std::uint8_t> samples;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      samples.insert(samples.end(),
                     {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(255 - x),
                      static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y)});
    }
  }
  write_file(dir.file("rgba"), samples);
  const std::string unassociated = dir.file("unassociated.tif");
  ASSERT_TRUE(run("convert -size 256x256 -depth 8 rgba:" + dir.file("rgba") +
                  " -type TrueColorAlpha -compress None " + unassociated));
  ASSERT_TRUE(run("tiffinfo " + unassociated + " | grep -q 'Extra Samples: 1<unassoc-alpha>'"));
  auto pixel = [](const std::vector<std::uint8_t>& bytes, int x, int y) {
    const auto* p = &bytes[(std::size_t{256} * y + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const char* layouts[] = {"", "-p separate", "-t -w 16 -l 16", "-p separate -t -w 32 -l 16",
                           "-c lzw -r 7"};
  for (const auto& [extra_samples, associated] :
       {std::pair{EXTRASAMPLE_UNSPECIFIED, false}, std::pair{EXTRASAMPLE_ASSOCALPHA, true},
        std::pair{EXTRASAMPLE_UNASSALPHA, false}}) {
    const std::string tagged = dir.file("tagged.tif");
    ASSERT_TRUE(run("cp " + unassociated + " " + tagged));
    ASSERT_TRUE(run("tiffset -s 338 1 " + std::to_string(extra_samples) + " " + tagged));
    for (const char* layout : layouts) {
      SCOPED_TRACE("ExtraSamples " + std::to_string(extra_samples) + ", tiffcp " + layout);
      const std::string tiff = dir.file("layout.tif");
      ASSERT_TRUE(run(std::string("tiffcp ") + layout + " " + tagged + " " + tiff));
      const auto loaded = load_image(tiff);
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(loaded->color_type, "RGBA");
      const auto bytes = image_bytes(*loaded->image);
      if (!associated) {
        EXPECT_EQ(bytes, samples);
        continue;
      }
      std::vector<std::uint8_t> expected = samples;
      for (std::size_t i = 0; i < expected.size(); i += 4) {
        for (int c = 0; c < 3; ++c) expected[i + c] = straight(samples[i + c], samples[i + 3]);
      }
      EXPECT_EQ(bytes, expected);
      // A few pixels worked by hand: (red, green, blue, alpha).
      EXPECT_EQ(pixel(bytes, 17, 0), (std::vector<int>{0, 0, 0, 0}));            // no alpha: black
      EXPECT_EQ(pixel(bytes, 200, 255), (std::vector<int>{200, 55, 119, 255}));  // opaque
      // 1 × 255 / 2 is 127.5: rounded up to 128, where truncation would give 127.
      EXPECT_EQ(pixel(bytes, 1, 2), (std::vector<int>{128, 255, 255, 2}));
      // Of 100, 155 and 60 × 255 / 128: 199.2 gives 199, 308.8 is more than 255, and 119.5
      // is rounded up to 120.
      EXPECT_EQ(pixel(bytes, 100, 128), (std::vector<int>{199, 255, 120, 128}));
    }
  }
}

}  // namespace
}  // namespace engine::primitive
