#include "velmora/pass_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lib/base/print_constants.hpp"
#include "velmora/util.hpp"

namespace engine::velmora {
namespace {

TEST(PassTable, CellsRunColumnFirstAndWrapEvery8192) {
  EXPECT_EQ(PassTable::cell(0, 0), 0u);
  EXPECT_EQ(PassTable::cell(1, 0), 1u);
  EXPECT_EQ(PassTable::cell(0, 1), 8192u);
  EXPECT_EQ(PassTable::cell(8193, 8195), 3u * 8192 + 1);
  EXPECT_EQ(PassTable::cell(8191, 8191), PassTable::kCells - 1);
  EXPECT_EQ(PassTable::cell(5, 7), PassTable::cell(5 + 8192, 7));
  EXPECT_EQ(PassTable::cell(5, 7), PassTable::cell(5, 7 + 8192 * 3));
  Rng rng(3);
  const auto table = PassTable::generate(4, rng);
  for (unsigned k = 0; k < kInkCount; ++k) {
    EXPECT_EQ(table->at(9, 300, k), table->at(9 + 8192, 300 + 2 * 8192, k));
  }
}

// Every byte is uniform over the passes, and bytes are independent of each other: the pairs
// (ink k, ink k + 1) of one cell, and the same ink in neighbouring cells along a row and a
// column, are spread evenly over all passes × passes combinations.
TEST(PassTable, BytesAreUniformAndIndependent) {
  Rng rng(4);
  for (unsigned passes : {2u, 4u, 64u}) {
    const auto table = PassTable::generate(passes, rng);
    std::vector<double> single(256), ink_pairs(passes * passes), row_pairs(passes * passes),
        column_pairs(passes * passes);
    std::size_t draws = 0;
    for (std::uint64_t column = 0; column < 512; ++column) {
      for (std::uint64_t row = 0; row < 2048; ++row) {
        for (unsigned k = 0; k < kInkCount; ++k) {
          const unsigned b = table->at(row, column, k);
          ++single[b];
          ++draws;
          ASSERT_LT(b, passes);
          if (k + 1 < kInkCount) ++ink_pairs[b * passes + table->at(row, column, k + 1)];
          ++row_pairs[b * passes + table->at(row, column + 1, k)];
          ++column_pairs[b * passes + table->at(row + 1, column, k)];
        }
      }
    }
    // Pearson's chi-square against the uniform spread; the bound is far above the mean
    // (degrees of freedom) plus 6 standard deviations, sqrt(2 df).
    const auto chi_square = [](const std::vector<double>& counts, std::size_t cells) {
      double total = 0;
      for (std::size_t i = 0; i < cells; ++i) total += counts[i];
      const double expected = total / static_cast<double>(cells);
      double chi = 0;
      for (std::size_t i = 0; i < cells; ++i) {
        chi += (counts[i] - expected) * (counts[i] - expected) / expected;
      }
      return chi;
    };
    const auto bound = [](double df) { return df + 6 * std::sqrt(2 * df); };
    EXPECT_LT(chi_square(single, passes), bound(passes - 1)) << passes;
    const double pair_df = passes * passes - 1.0;
    EXPECT_LT(chi_square(ink_pairs, passes * passes), bound(pair_df)) << passes;
    EXPECT_LT(chi_square(row_pairs, passes * passes), bound(pair_df)) << passes;
    EXPECT_LT(chi_square(column_pairs, passes * passes), bound(pair_df)) << passes;
    EXPECT_GT(draws, 0u);
  }
  // One pass: every byte is 0.
  const auto single = PassTable::generate(1, rng);
  for (std::uint64_t cell = 0; cell < PassTable::kCells; cell += 4099) {
    ASSERT_EQ(single->cell_passes(cell), 0u) << cell;
  }
}

TEST(PassTable, KeyFixesTheTableAndJobsDrawNewKeys) {
  Rng first(11), second(11);
  const auto a = PassTable::generate(4, first);
  const auto b = PassTable::generate(4, second);
  EXPECT_EQ(a->key(), b->key());
  const auto c = PassTable::generate(4), d = PassTable::generate(4);
  EXPECT_NE(c->key(), d->key());
  std::size_t same = 0;
  for (std::uint64_t cell = 0; cell < 4096; ++cell) {
    EXPECT_EQ(a->cell_passes(cell), b->cell_passes(cell));
    same += c->cell_passes(cell) == d->cell_passes(cell);
  }
  EXPECT_LT(same, 100u);  // 4096 × 4^-4 = 16 agree by chance
}

// The bytes of a cell are fixed by the key: the cell's splitmix64 output (published values of the
// stream seeded by 0: outputs 0 and 1 are 0xE220A8397B1DCDAF and 0x6E789E6AA1B965F4), whose
// 16-bit field k, times the passes, divided by 65536, is ink k's byte. A change of the hash or of
// the scaling would change every job's choice of passes.
TEST(PassTable, CellBytesComeFromTheKeysSplitmix64Stream) {
  struct Case {
    unsigned passes;
    std::uint64_t cell;
    std::uint32_t bytes;  // ink k in byte k
  };
  const Case cases[] = {
      // Fields of output 0, ink 0 first: 0xCDAF, 0x7B1D, 0xA839, 0xE220.
      {4, 0, 0x03020103},   // the top two bits of each field
      {64, 0, 0x382A1E33},  // the top six bits
      {3, 0, 0x02010102},   // 0xCDAF × 3 / 65536 = 2.41...
      // Fields of output 1: 0x65F4, 0xA1B9, 0x9E6A, 0x6E78.
      {4, 1, 0x01020201},
      {3, 1, 0x01010101},
      {1, 1, 0},
  };
  for (const Case& c : cases) {
    const PassTable table(c.passes, 0);
    EXPECT_EQ(table.cell_passes(c.cell), c.bytes) << c.passes << " passes, cell " << c.cell;
  }
  // Cell 1 is raster row 1 of job column 0, and every 8192nd row and column after it.
  const PassTable table(4, 0);
  EXPECT_EQ(table.passes_at(1 + 8192, 3 * 8192), 0x01020201u);
  EXPECT_EQ(table.at(1, 0, 1), 2);
}

}  // namespace
}  // namespace engine::velmora
