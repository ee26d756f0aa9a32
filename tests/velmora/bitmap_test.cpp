#include "velmora/bitmap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "velmora/bitmap_sink.hpp"
#include "velmora/buffered_file_writer.hpp"

namespace engine::velmora {
namespace {

using testing::read_file;
using testing::ScratchDir;

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A region of `rows` rows whose dots are set by `dot(nozzle, row)`.
template <class Dot>
Region region_of(std::uint64_t swath, std::size_t rows, Dot dot) {
  Region region = Region::create(swath, 0, 0, rows);
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < kHeadNozzles; ++x) region.dots.set(x, y, dot(x, y));
  }
  return region;
}

BitmapSink make_sink(const std::filesystem::path& dir, std::uint64_t height) {
  auto sink = BitmapSink::create(dir, height);
  EXPECT_TRUE(sink.has_value()) << sink.error().to_string();
  return *std::move(sink);
}

TEST(Bitmap, HeaderBytes) {
  // clang-format off
  const std::array<std::uint8_t, 62> expected = {
      'B', 'M', 0x3E, 0x03, 0, 0,  // 62 + 64 × 12 = 830
      0, 0, 0, 0,                  // reserved
      62, 0, 0, 0,                 // pixel offset
      40, 0, 0, 0,                 // info header size
      0x00, 0x02, 0, 0,            // width 512
      12, 0, 0, 0,                 // height 12, positive
      1, 0, 1, 0,                  // planes, bits per pixel
      0, 0, 0, 0,                  // no compression
      0x00, 0x03, 0, 0,            // 64 × 12 = 768 pixel bytes
      0xE7, 0x38, 0, 0,            // 14567 pixels per metre
      0xE7, 0x38, 0, 0,            //
      2, 0, 0, 0, 2, 0, 0, 0,      // colours used, important
      0xFF, 0xFF, 0xFF, 0xFF,      // palette 0: white
      0, 0, 0, 0};                 // palette 1: black
  // clang-format on
  EXPECT_EQ(Bitmap::header(12), expected);

  const auto tallest = Bitmap::header(67'108'862);
  const std::vector<std::uint8_t> bytes(tallest.begin(), tallest.end());
  EXPECT_EQ(u32_at(bytes, 2), 62u + 64u * 67'108'862u);
  EXPECT_EQ(u32_at(bytes, 22), 67'108'862u);
  EXPECT_EQ(u32_at(bytes, 34), 64u * 67'108'862u);
}

TEST(BitmapSink, InksGoToTheirHeadsLeastSignificantBitFirst) {
  ScratchDir dir;
  {
    BitmapSink sink = make_sink(dir.path(), 2);
    ASSERT_TRUE(sink.begin_swath());
    // Row 0: nozzle 0 cyan, nozzle 9 cyan, nozzle 127 all inks. Row 1: nozzle 3 yellow only.
    ASSERT_TRUE(sink.write_region(region_of(0, 2, [](std::size_t x, std::size_t y) -> std::uint8_t {
      if (y == 0) return x == 0 || x == 9 ? 0x01 : x == 127 ? 0x0F : 0;
      return x == 3 ? 0x04 : 0;
    })));
    ASSERT_TRUE(sink.flush());
  }
  const auto h0 = read_file(dir.path() / "H0.bmp"), h1 = read_file(dir.path() / "H1.bmp"),
             h2 = read_file(dir.path() / "H2.bmp"), h3 = read_file(dir.path() / "H3.bmp");
  for (const auto* file : {&h0, &h1, &h2, &h3}) ASSERT_EQ(file->size(), 62u + 2 * 64u);
  // Cyan → H1: byte 0 of row 0 holds nozzle 0 in bit 0, byte 1 nozzle 9 in bit 1.
  EXPECT_EQ(h1[62], 0x01);
  EXPECT_EQ(h1[63], 0x02);
  // Nozzle 127 (bit 7 of byte 15) is set in every head; nothing else in magenta and black.
  for (const auto* file : {&h0, &h1, &h2, &h3}) EXPECT_EQ((*file)[62 + 15], 0x80);
  for (const auto* file : {&h2, &h3}) {
    for (std::size_t i = 62; i < file->size(); ++i) {
      if (i != 62 + 15) {
        EXPECT_EQ((*file)[i], 0) << i;
      }
    }
  }
  // Yellow → H0: row 1 (written second) has nozzle 3 only.
  EXPECT_EQ(h0[62 + 64], 0x08);
  EXPECT_EQ(h0[62], 0x00);
  EXPECT_EQ(h1[62 + 64], 0x00);
}

TEST(BitmapSink, FilesHoldOneImagePerSwathAndNothingBeyondNozzle127) {
  ScratchDir dir;
  {
    BitmapSink sink = make_sink(dir.path(), 3);
    for (std::uint64_t s = 0; s < 2; ++s) {
      ASSERT_TRUE(sink.begin_swath());
      ASSERT_TRUE(
          sink.write_region(region_of(s, 3, [](auto, auto) { return std::uint8_t{0xFF}; })));
    }
  }  // dropping the sink writes what is still buffered
  for (const char* name : {"H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"}) {
    const auto file = read_file(dir.path() / name);
    ASSERT_EQ(file.size(), 508u) << name;
    EXPECT_EQ(file[254], 'B');
    EXPECT_EQ(file[255], 'M');
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 62, file.begin() + 254));
    for (std::size_t image : {0u, 254u}) {
      for (std::size_t row = 0; row < 3; ++row) {
        const std::size_t at = image + 62 + 64 * row;
        for (std::size_t b = 0; b < 64; ++b) EXPECT_EQ(file[at + b], b < 16 ? 0xFF : 0x00);
      }
    }
  }
}

TEST(BitmapSink, NoSwathsLeaveFourEmptyFilesCreatedInHeadOrder) {
  ScratchDir dir;
  { BitmapSink sink = make_sink(dir.path(), 5); }
  for (const char* name : {"H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"}) {
    ASSERT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
    EXPECT_EQ(std::filesystem::file_size(dir.path() / name), 0u);
  }
  // H2 cannot be created: H1 exists, H0 and H3 were never attempted.
  ScratchDir second;
  std::filesystem::create_directory(second.path() / "H2.bmp");
  auto sink = BitmapSink::create(second.path(), 5);
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error(), EngineError(RuntimeError::io_error("Is a directory (os error 21)")));
  EXPECT_TRUE(std::filesystem::exists(second.path() / "H1.bmp"));
  EXPECT_FALSE(std::filesystem::exists(second.path() / "H0.bmp"));
  EXPECT_FALSE(std::filesystem::exists(second.path() / "H3.bmp"));
}

TEST(Bitmap, CreationFailuresAreValues) {
  ScratchDir dir;
  auto missing = Bitmap::create(dir.path() / "absent", "H1", 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            EngineError(RuntimeError::io_error("No such file or directory (os error 2)")));

  auto too_tall = Bitmap::create(dir.path(), "H1", 67'108'863);
  ASSERT_FALSE(too_tall.has_value());
  EXPECT_EQ(std::get<RuntimeError>(too_tall.error().value()).kind,
            RuntimeError::Kind::InvalidParameters);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "H1.bmp"));
}

// ImageMagick reads the image as a standard BMP: bottom-up rows and most significant bit first.
// Our rows go top row first and least significant bit first, so swath row y, nozzle x appears
// at ImageMagick's row h − 1 − y, column 8·(x / 8) + 7 − x mod 8.
TEST(Bitmap, IndependentDecoderReadsTheLayout) {
  if (std::system("convert -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no ImageMagick";
  ScratchDir dir;
  constexpr std::size_t h = 5;
  const auto dot = [](std::size_t x, std::size_t y) -> std::uint8_t {
    return (x * 7 + y * 3) % 5 == 0 ? 0x01 : 0;
  };
  {
    BitmapSink sink = make_sink(dir.path(), h);
    ASSERT_TRUE(sink.begin_swath());
    ASSERT_TRUE(sink.write_region(region_of(0, h, dot)));
  }
  const std::string command = "convert '" + (dir.path() / "H1.bmp").string() +
                              "' -compress none pbm:'" + (dir.path() / "out.pbm").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto decoded = read_file(dir.path() / "out.pbm");
  std::istringstream pbm(std::string(decoded.begin(), decoded.end()));
  std::string magic;
  std::size_t width = 0, height = 0;
  pbm >> magic >> width >> height;
  ASSERT_EQ(magic, "P1");
  ASSERT_EQ(width, 512u);
  ASSERT_EQ(height, h);
  for (std::size_t row = 0; row < h; ++row) {
    for (std::size_t column = 0; column < 512; ++column) {
      int black = -1;
      pbm >> black;
      const std::size_t y = h - 1 - row;
      const std::size_t x = column / 8 * 8 + 7 - column % 8;
      const int expected = x < kHeadNozzles ? dot(x, y) : 0;
      ASSERT_EQ(black, expected) << "row " << row << " column " << column;
    }
  }
}

TEST(BufferedFileWriter, HoldsUpTo8192BytesBeforeWriting) {
  ScratchDir dir;
  const auto path = dir.path() / "out";
  auto writer = BufferedFileWriter::create(path);
  ASSERT_TRUE(writer.has_value());
  const std::vector<std::uint8_t> chunk(4096, 0xAB);
  ASSERT_TRUE(writer->write(chunk));
  ASSERT_TRUE(writer->write(chunk));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);  // exactly full, nothing written yet
  ASSERT_TRUE(writer->write(std::vector<std::uint8_t>(1, 0xCD)));
  EXPECT_EQ(std::filesystem::file_size(path), 8192u);
  ASSERT_TRUE(writer->write(std::vector<std::uint8_t>(10000, 0xEF)));  // larger than the buffer
  EXPECT_EQ(std::filesystem::file_size(path), 8192u + 1 + 10000);
  ASSERT_TRUE(writer->write(chunk));
  ASSERT_TRUE(writer->flush());
  EXPECT_EQ(std::filesystem::file_size(path), 8192u + 1 + 10000 + 4096);
  const auto bytes = read_file(path);
  EXPECT_EQ(bytes[8192], 0xCD);
  EXPECT_EQ(bytes[8193], 0xEF);
  EXPECT_EQ(bytes.back(), 0xAB);
}

TEST(BufferedFileWriter, WriteErrorsCarryTheSystemText) {
  ScratchDir dir;
  std::filesystem::create_symlink("/dev/full", dir.path() / "full");
  auto writer = BufferedFileWriter::create(dir.path() / "full");
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write(std::vector<std::uint8_t>(100, 1)));  // buffered only
  const EngineError full = RuntimeError::io_error("No space left on device (os error 28)");
  EXPECT_EQ(writer->flush(), std::unexpected(full));
  EXPECT_EQ(writer->write(std::vector<std::uint8_t>(9000, 1)), std::unexpected(full));
}

}  // namespace
}  // namespace engine::velmora
