#include "velmora/operations/pass_mask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "velmora/pass_table.hpp"
#include "velmora/util.hpp"

namespace engine::velmora {
namespace {

using operations::PassMaskOperation;

std::shared_ptr<const Blueprint> blueprint(std::int32_t passes) {
  return std::make_shared<const Blueprint>(Blueprint::create(passes, 1000, 10, false, 0));
}

// A cell of `table` at raster row `row` whose four pass bytes are `passes`, searched column by
// column (a cell has them with probability passes^-4).
std::uint64_t column_with(const PassTable& table, std::uint64_t row,
                          std::array<std::uint8_t, 4> passes) {
  for (std::uint64_t column = 0; column < PassTable::kWrap; ++column) {
    bool match = true;
    for (unsigned k = 0; k < 4; ++k) match = match && table.at(row, column, k) == passes[k];
    if (match) return column;
  }
  ADD_FAILURE() << "no cell with these passes in row " << row;
  return 0;
}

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
  for (unsigned k = 0; k < 4; ++k) {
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
        for (unsigned k = 0; k < 4; ++k) {
          const unsigned b = table->at(row, column, k);
          ++single[b];
          ++draws;
          ASSERT_LT(b, passes);
          if (k < 3) ++ink_pairs[b * passes + table->at(row, column, k + 1)];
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

TEST(FillUniformBytes, DrawsWithoutBias) {
  Rng rng(5);
  // 64 passes, and 3, a bound that does not divide 256 and is drawn by rejection without bias.
  for (unsigned bound : {3u, 64u}) {
    std::vector<std::uint8_t> bytes(64 * 100'000 + 5);  // an odd length, past whole words
    fill_uniform_bytes(rng, bytes, bound);
    std::vector<double> seen(256);
    for (std::uint8_t b : bytes) ++seen[b];
    const double each = static_cast<double>(bytes.size()) / bound;
    for (unsigned v = 0; v < 256; ++v) {
      if (v >= bound) {
        ASSERT_EQ(seen[v], 0) << bound << " " << v;
      } else {
        EXPECT_NEAR(seen[v], each, 6 * std::sqrt(each)) << bound << " " << v;
      }
    }
  }
}

// A one-row region whose nozzle j sampled (row, column) = (r, columns[j]) with dot byte `dot`.
Region region_with(std::uint64_t r, const std::vector<std::uint64_t>& columns, std::uint8_t dot) {
  Region region = Region::create(0, 0, 0, 1);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    region.dots.set(j, 0, dot);
    region.positions.set(j, 0, {r, columns[j]});
  }
  return region;
}

TEST(PassMask, KeepsTheInksWhosePassIsTheSegments) {
  Rng rng(7);
  const std::shared_ptr<const PassTable> shared = PassTable::generate(2, rng);
  const std::uint64_t column = column_with(*shared, 7, {1, 0, 1, 0});
  const auto b = blueprint(2);  // segments of 32 nozzles
  // Swath row (1, 1, 0, 0): nozzles 0..63 print pass 1, 64..127 pass 0.
  const PassMaskOperation mask(b, shared, b->row_for_swath(3));
  std::vector<std::uint64_t> columns(128, column);
  Region region = region_with(7, columns, 0x0F);
  mask.run(region);
  EXPECT_EQ(region.dots.get(0, 0), 0x05);  // pass 1: cyan and yellow
  EXPECT_EQ(region.dots.get(63, 0), 0x05);
  EXPECT_EQ(region.dots.get(64, 0), 0x0A);  // pass 0: magenta and black
  EXPECT_EQ(region.dots.get(127, 0), 0x0A);
  // Columns 300 + 8192 and rows 7 + 8192 read the same cell.
  Region wrapped = region_with(7 + 8192, std::vector<std::uint64_t>(128, column + 8192), 0x0F);
  mask.run(wrapped);
  EXPECT_EQ(wrapped.dots.get(0, 0), 0x05);
  EXPECT_EQ(wrapped.dots.get(100, 0), 0x0A);
}

TEST(PassMask, IdleNozzlesKeepTheirByte) {
  Rng rng(8);
  const std::shared_ptr<const PassTable> shared = PassTable::generate(2, rng);
  const std::uint64_t column = column_with(*shared, 0, {1, 1, 1, 1});
  const auto b = blueprint(2);
  // Swath 0 (row −1, −1, −1, 0): only nozzles 96..127 print, with pass 0.
  const PassMaskOperation mask(b, shared, b->row_for_swath(0));
  Region region = region_with(0, std::vector<std::uint64_t>(128, column), 0x0F);
  mask.run(region);
  for (std::size_t j = 0; j < 96; ++j) EXPECT_EQ(region.dots.get(j, 0), 0x0F) << j;
  for (std::size_t j = 96; j < 128; ++j) EXPECT_EQ(region.dots.get(j, 0), 0x00) << j;
}

TEST(PassMask, OnePassKeepsEveryDot) {
  Rng rng(1);
  const std::shared_ptr<const PassTable> shared = PassTable::generate(1, rng);
  const auto b = blueprint(1);
  for (std::uint64_t swath : {0u, 1u, 5u}) {
    const PassMaskOperation mask(b, shared, b->row_for_swath(swath));
    Region region = Region::create(swath, 0, 0, 3);
    for (std::size_t y = 0; y < 3; ++y) {
      for (std::size_t x = 0; x < 128; ++x) {
        region.dots.set(x, y, static_cast<std::uint8_t>((x + y) % 16));
        region.positions.set(x, y, {y * 1000, x * 77});
      }
    }
    const std::vector<std::uint8_t> before(region.dots.data().begin(), region.dots.data().end());
    mask.run(region);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), region.dots.data().begin()));
  }
}

}  // namespace
}  // namespace engine::velmora
