#include "velmora/operations/pass_mask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "lib/base/print_constants.hpp"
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
                          std::array<std::uint8_t, kInkCount> passes) {
  for (std::uint64_t column = 0; column < PassTable::kWrap; ++column) {
    bool match = true;
    for (unsigned k = 0; k < kInkCount; ++k) match = match && table.at(row, column, k) == passes[k];
    if (match) return column;
  }
  ADD_FAILURE() << "no cell with these passes in row " << row;
  return 0;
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
