// Helpers of the loader tests: a scratch directory, reproducible pixel bytes, whole-file
// reads and writes, and running the independent encoders (ImageMagick, libtiff's tools,
// Pillow) that make the fixtures.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "../support/temp_dir.hpp"
#include "primitive/loaders/load_image.hpp"

namespace engine::primitive::testing {

// The size of most fixtures: odd, and not a multiple of a tile or strip size.
constexpr int kWidth = 37;
constexpr int kHeight = 23;
inline const std::string kSize = "-size 37x23 ";  // as ImageMagick's option

using ScratchDir = engine::test::TempDir;

// `size` reproducible pseudo-random bytes: every channel of every pixel differs from its
// neighbours, so swapped channels, rows or planes show.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator() >> 24);
  return bytes;
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command; the test fails when it does not exit with 0.
inline bool run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

// Pillow belongs to the system Python.
inline bool run_python(const std::string& script) {
  return run("/usr/bin/python3 -c '" + script + "'");
}

// The LoadError of a failed load_image, or null when it loaded or failed otherwise.
inline const LoadError* load_error(const std::expected<LoadedImage, EngineError>& result) {
  return result ? nullptr : std::get_if<LoadError>(&result.error().value());
}

inline std::vector<std::uint8_t> image_bytes(const ImageBuffer& image) {
  return {image.data().begin(), image.data().end()};
}

// The CRC-32 of PNG chunks (ISO 3309, as zlib computes it).
inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// A PNG signature and IHDR chunk claiming `width` × `height` 8-bit pixels of `color_type`,
// followed by the first bytes of its image data: a header whose pixels were never written.
inline std::vector<std::uint8_t> claimed_png(std::uint32_t width, std::uint32_t height,
                                             std::uint8_t color_type) {
  std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto put32 = [&file](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      file.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    put32(static_cast<std::uint32_t>(data.size()));
    const std::size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    put32(crc32(file.data() + start, file.size() - start));
  };
  std::vector<std::uint8_t> header;
  for (const std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8)
      header.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  header.insert(header.end(), {8, color_type, 0, 0, 0});
  chunk("IHDR", header);
  chunk("IDAT", {0x78, 0x9C, 0x03, 0x00});  // the start of a zlib stream
  chunk("IEND", {});
  return file;
}

// A little-endian TIFF whose one directory claims `width` × `height` pixels of `samples`
// 8-bit samples, RGB or CMYK, in one LZW strip of 16 bytes of noise.
inline std::vector<std::uint8_t> claimed_tiff(std::uint32_t width, std::uint32_t height,
                                              std::uint16_t samples) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  constexpr std::uint32_t kEntries = 9;
  constexpr std::uint32_t kBitsAt = 8 + 2 + kEntries * 12 + 4;
  const std::uint32_t strip_at = kBitsAt + 2 * samples;
  const Entry entries[kEntries] = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, samples, samples <= 2 ? 8u | (samples == 2 ? 8u << 16 : 0u) : kBitsAt},
      {259, 3, 1, 5},                       // LZW
      {262, 3, 1, samples == 4 ? 5u : 2u},  // CMYK or RGB
      {273, 4, 1, strip_at},
      {277, 3, 1, samples},
      {278, 4, 1, height},
      {279, 4, 1, 16},
  };
  std::vector<std::uint8_t> file = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put = [&file](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(kEntries, 2);
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.count, 4);
    put(e.value, 4);
  }
  put(0, 4);  // no next directory
  for (int s = 0; s < samples; ++s) put(8, 2);
  for (int i = 0; i < 16; ++i) file.push_back(static_cast<std::uint8_t>(0x80 + i * 7));
  return file;
}

}  // namespace engine::primitive::testing
