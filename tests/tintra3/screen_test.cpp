// Screening: the three no_filter modes against the embedded threshold table.

#include "tintra3/operations/intensity/screen.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "tintra3/operations/intensity/threshold_matrix.hpp"

namespace engine::tintra3 {
namespace {

constexpr std::array<std::uint8_t, 5> kModes = {0, 1, 2, 3, 255};

// Dots of each ink when every cell of one 1024 × 1024 tile gets `values`.
std::array<int, 4> dots_over_tile(const InkValues& values, std::uint8_t no_filter,
                                  std::uint64_t row0 = 0, std::uint64_t column0 = 0) {
  std::array<int, 4> dots{};
  for (std::uint64_t row = row0; row < row0 + 1024; ++row) {
    for (std::uint64_t column = column0; column < column0 + 1024; ++column) {
      const std::uint8_t dot = screen(row, column, values, no_filter);
      EXPECT_EQ(dot & 0xF0, 0);
      for (int k = 0; k < 4; ++k) dots[k] += (dot >> k) & 1;
    }
  }
  return dots;
}

TEST(ScreenTest, ZeroNeverFires) {
  for (std::uint8_t mode : kModes) {
    EXPECT_EQ(dots_over_tile({0, 0, 0, 0}, mode), (std::array<int, 4>{0, 0, 0, 0}));
  }
}

// A uniform value v fires on exactly v of every 256 cells of each screened plane, wherever the
// tile starts; solid inks fire everywhere.
TEST(ScreenTest, UniformValueFiresItsShareOfEveryTile) {
  struct Case {
    InkValues values;
    std::uint8_t no_filter;
    std::array<int, 4> dots;
  };
  const Case cases[] = {
      {{1, 26, 128, 255}, 0, {4096, 26 * 4096, 128 * 4096, 255 * 4096}},
      {{254, 7, 0, 200}, 3, {254 * 4096, 7 * 4096, 0, 200 * 4096}},
      {{1, 26, 128, 1}, 1, {4096, 26 * 4096, 128 * 4096, 1 << 20}},
      {{1, 26, 0, 1}, 2, {1 << 20, 1 << 20, 0, 1 << 20}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dots_over_tile(c.values, c.no_filter), c.dots) << "no_filter " << int{c.no_filter};
    EXPECT_EQ(dots_over_tile(c.values, c.no_filter, 3000, 517), c.dots)
        << "no_filter " << int{c.no_filter} << ", shifted tile";
  }
}

// A screened ink fires exactly when its value exceeds the threshold of its own plane.
TEST(ScreenTest, ScreenedInkComparesWithItsOwnPlane) {
  const std::array<std::array<std::uint64_t, 2>, 4> positions = {
      {{0, 0}, {1, 2}, {700, 33}, {5, 1031}}};
  for (const auto& [row, column] : positions) {
    const std::uint8_t* threshold = ThresholdMatrix::cell(row, column);
    for (int k = 0; k < 4; ++k) {
      InkValues at_threshold{};
      at_threshold[k] = threshold[k];
      EXPECT_EQ(screen(row, column, at_threshold, 0), 0) << "ink " << k;
      if (threshold[k] == 255) continue;
      InkValues above = at_threshold;
      ++above[k];
      EXPECT_EQ(screen(row, column, above, 0), 1 << k) << "ink " << k;
      if (k < 3) {
        EXPECT_EQ(screen(row, column, above, 1), 1 << k) << "ink " << k;
      }
    }
  }
}

TEST(ScreenTest, FullInkFiresExceptOnThreshold255) {
  for (std::uint64_t row = 0; row < 1024; ++row) {
    for (std::uint64_t column = 0; column < 1024; ++column) {
      const std::uint8_t* threshold = ThresholdMatrix::cell(row, column);
      std::uint8_t expected = 0;
      for (int k = 0; k < 4; ++k) expected |= (threshold[k] != 255) << k;
      ASSERT_EQ(screen(row, column, {255, 255, 255, 255}, 0), expected);
      ASSERT_EQ(screen(row, column, {255, 255, 255, 255}, 2), 15);
    }
  }
}

// Rows 5 and 1029 (and columns 7 and 1031) fall on the same cell, so they screen alike.
TEST(ScreenTest, RasterRepeatsEvery1024RowsAndColumns) {
  const std::uint64_t far = (std::uint64_t{1} << 40) * 1024;
  for (int v = 0; v < 256; v += 5) {
    const auto u = static_cast<std::uint8_t>(v);
    const InkValues values = {u, static_cast<std::uint8_t>(255 - u), u,
                              static_cast<std::uint8_t>(v / 2)};
    for (std::uint8_t mode : kModes) {
      const std::uint8_t base = screen(5, 7, values, mode);
      EXPECT_EQ(screen(1029, 7, values, mode), base);
      EXPECT_EQ(screen(5, 1031, values, mode), base);
      EXPECT_EQ(screen(1029 + far, 1031 + far, values, mode), base);
    }
  }
}

}  // namespace
}  // namespace engine::tintra3
