// The embedded threshold table: its layout and the blue-noise properties screening relies on.

#include "tintra3/operations/intensity/threshold_matrix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>
#include "test_paths.hpp"

namespace engine::tintra3 {
namespace {

constexpr int kSide = 1024;
constexpr int kLow = 26;  // thresholds below this fire for ink values of about 10 %

// Wraps x and y with & 1023, so -1 becomes 1023 and 1024 becomes 0, and the neighbour tests can
// step over an edge and land on the opposite one. The four planes are interleaved: plane k of x =
// 2, y = 1 is byte (1 * 1024 + 2) * 4 + k = 4104 + k.
int at(int k, int x, int y) {
  const auto index = static_cast<std::size_t>(((y & 1023) * kSide + (x & 1023)) * 4 + k);
  return ThresholdMatrix::bytes()[index];
}

TEST(ThresholdMatrixTest, EmbeddedTableIsTheCommittedFile) {
  std::ifstream file(ENGINE_TEST_DATA_DIR
                     "/../../src/tintra3/operations/intensity/threshold_matrix.bin",
                     std::ios::binary);
  ASSERT_TRUE(file);
  const std::vector<std::uint8_t> committed((std::istreambuf_iterator<char>(file)),
                                            std::istreambuf_iterator<char>());
  // The sizes must match before std::equal runs, since it reads as many bytes from `committed` as
  // the embedded table holds.
  ASSERT_EQ(committed.size(), ThresholdMatrix::kBytes);
  const auto embedded = ThresholdMatrix::bytes();
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), committed.begin()));
}

TEST(ThresholdMatrixTest, CellAddressesRowThenColumnAndWraps) {
  // The last position wraps in both directions: 2^63 is a multiple of 1024, so its row is 1029 %
  // 1024 = 5, and its column 7 + 5 * 1024 is 7.
  const std::array<std::array<std::uint64_t, 2>, 5> positions = {
      {{0, 0}, {1, 0}, {0, 1}, {517, 1023}, {(std::uint64_t{1} << 63) + 1029, 7 + 5 * 1024}}};
  for (const auto& [row, column] : positions) {
    const std::uint8_t* cell = ThresholdMatrix::cell(row, column);
    for (int k = 0; k < 4; ++k) {
      // The remainder is taken in 64 bits before the cast, because a row such as 2^63 + 1029 does
      // not fit an int.
      EXPECT_EQ(cell[k], at(k, static_cast<int>(column % 1024), static_cast<int>(row % 1024)))
          << "row " << row << " column " << column << " ink " << k;
    }
  }
}

TEST(ThresholdMatrixTest, EveryPlaneHoldsEveryValue4096Times) {
  for (int k = 0; k < 4; ++k) {
    std::array<int, 256> count{};
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) ++count[at(k, x, y)];
    }
    // 1024 * 1024 cells shared evenly among 256 values give 4096 each. The mean and variance
    // shortcut in PlanesAreUncorrelated and the count of low cells in LowThresholdsRarelyTouch
    // rest on this.
    for (int v = 0; v < 256; ++v) ASSERT_EQ(count[v], 4096) << "ink " << k << " value " << v;
  }
}

TEST(ThresholdMatrixTest, PlanesAreUncorrelated) {
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) {
      // Every plane has the same mean and variance (a permutation of the same values).
      double sum_ab = 0, sum_a = 0, sum_aa = 0;
      for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
          sum_ab += at(a, x, y) * at(b, x, y);
          sum_a += at(a, x, y);
          sum_aa += at(a, x, y) * at(a, x, y);
        }
      }
      const double n = kSide * kSide;
      const double mean = sum_a / n;
      // Covariance over variance, with plane a's mean and variance standing in for plane b's too.
      // That holds only while both planes contain the same values equally often.
      const double correlation = (sum_ab / n - mean * mean) / (sum_aa / n - mean * mean);
      EXPECT_LT(std::abs(correlation), 0.01) << "inks " << a << " and " << b;
    }
  }
}

// Mean absolute difference of neighbours (about 85 for random cells) over the whole torus and
// over the seams alone, where the table meets its own repetition.
TEST(ThresholdMatrixTest, NeighboursDifferWidelyIncludingAcrossTheSeams) {
  for (int k = 0; k < 4; ++k) {
    double horizontal = 0, vertical = 0, seam = 0;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        horizontal += std::abs(at(k, x, y) - at(k, x + 1, y));
        vertical += std::abs(at(k, x, y) - at(k, x, y + 1));
      }
    }
    for (int i = 0; i < kSide; ++i) {
      // Two seams of 1024 pairs each, hence the division by 2 * kSide. The sums above include
      // these pairs, but only as one in 1024, too few for a bad seam to move those means.
      seam +=
          std::abs(at(k, kSide - 1, i) - at(k, 0, i)) + std::abs(at(k, i, kSide - 1) - at(k, i, 0));
    }
    EXPECT_GE(horizontal / (kSide * kSide), 99.0) << "ink " << k;
    EXPECT_GE(vertical / (kSide * kSide), 99.0) << "ink " << k;
    EXPECT_GE(seam / (2 * kSide), 97.0) << "ink " << k;
  }
}

// Of the cells below 26, few have a neighbour below 26 too (about 19 % would for random values).
TEST(ThresholdMatrixTest, LowThresholdsRarelyTouch) {
  for (int k = 0; k < 4; ++k) {
    int low = 0, beside = 0, above_or_below = 0;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        if (at(k, x, y) >= kLow) continue;
        ++low;
        // The || counts a cell once even when both neighbours are low. For random values the share
        // would be 1 - (230/256)^2, about 0.19.
        beside += at(k, x - 1, y) < kLow || at(k, x + 1, y) < kLow;
        above_or_below += at(k, x, y - 1) < kLow || at(k, x, y + 1) < kLow;
      }
    }
    ASSERT_EQ(low, kLow * 4096);
    EXPECT_LE(static_cast<double>(beside) / low, 0.013) << "ink " << k;
    EXPECT_LE(static_cast<double>(above_or_below) / low, 0.013) << "ink " << k;
  }
}

}  // namespace
}  // namespace engine::tintra3
