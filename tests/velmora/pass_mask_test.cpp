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
  return std::make_shared<const Blueprint>(*Blueprint::create(passes, 1000, 10, false, 0));
}

// One table shared by the tests that set cells by hand (2^28 bytes is worth making once).
PassTable& zero_table() {
  static std::shared_ptr<PassTable> table = [] {
    Rng rng(1);
    return PassTable::generate(1, rng);
  }();
  return *table;
}

void set_cell(PassTable& table, std::uint64_t row, std::uint64_t column,
              std::array<std::uint8_t, 4> passes) {
  std::copy(passes.begin(), passes.end(), table.bytes().begin() + PassTable::cell(row, column));
}

TEST(PassTable, CellIndexRunsColumnFirstAndWrapsEvery8192) {
  EXPECT_EQ(PassTable::cell(0, 0), 0u);
  EXPECT_EQ(PassTable::cell(1, 0), 4u);
  EXPECT_EQ(PassTable::cell(0, 1), 32'768u);
  EXPECT_EQ(PassTable::cell(8193, 8195), 3u * 32'768 + 1 * 4);
  EXPECT_EQ(PassTable::cell(8191, 8191), 8191u * 32'768 + 8191 * 4);
  EXPECT_EQ(PassTable::cell(8191, 8191) + 3, PassTable::kSize - 1);
  EXPECT_EQ(PassTable::cell(5, 7), PassTable::cell(5 + 8192, 7));
  EXPECT_EQ(PassTable::cell(5, 7), PassTable::cell(5, 7 + 8192 * 3));
}

TEST(PassTable, DrawsAreUniformOverThePasses) {
  Rng rng(4);
  auto table = PassTable::generate(4, rng);
  std::vector<std::uint64_t> counts(256);
  const auto sample = table->bytes().last(std::size_t{1} << 24);
  for (std::uint8_t b : sample) ++counts[b];
  const double expected = static_cast<double>(sample.size()) / 4;
  for (unsigned v = 0; v < 256; ++v) {
    if (v >= 4) {
      ASSERT_EQ(counts[v], 0u) << v;
    } else {
      // The binomial spread is about sqrt(expected); allow 6 of them.
      EXPECT_NEAR(static_cast<double>(counts[v]), expected, 6 * std::sqrt(expected)) << v;
    }
  }
  // One pass: every byte is 0.
  auto single = PassTable::generate(1, rng);
  EXPECT_TRUE(std::all_of(single->bytes().begin(), single->bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));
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
  // Tables drawn from the operating system's seed differ from job to job.
  auto a = PassTable::generate(2), b = PassTable::generate(2);
  EXPECT_FALSE(std::equal(a->data(), a->data() + 4096, b->data()));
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
  PassTable& table = zero_table();
  set_cell(table, 7, 300, {1, 0, 1, 0});
  std::shared_ptr<const PassTable> shared(&table, [](const PassTable*) {});
  const auto b = blueprint(2);  // segments of 32 nozzles
  // Swath row (1, 1, 0, 0): nozzles 0..63 print pass 1, 64..127 pass 0.
  const PassMaskOperation mask(b, shared, b->row_for_swath(3));
  std::vector<std::uint64_t> columns(128, 300);
  Region region = region_with(7, columns, 0x0F);
  mask.run(region);
  EXPECT_EQ(region.dots.get(0, 0), 0x05);  // pass 1: cyan and yellow
  EXPECT_EQ(region.dots.get(63, 0), 0x05);
  EXPECT_EQ(region.dots.get(64, 0), 0x0A);  // pass 0: magenta and black
  EXPECT_EQ(region.dots.get(127, 0), 0x0A);
  // Columns 300 + 8192 and rows 7 + 8192 read the same cell.
  Region wrapped = region_with(7 + 8192, std::vector<std::uint64_t>(128, 300 + 8192), 0x0F);
  mask.run(wrapped);
  EXPECT_EQ(wrapped.dots.get(0, 0), 0x05);
  EXPECT_EQ(wrapped.dots.get(100, 0), 0x0A);
  set_cell(table, 7, 300, {0, 0, 0, 0});
}

TEST(PassMask, IdleNozzlesKeepTheirByte) {
  PassTable& table = zero_table();
  set_cell(table, 0, 0, {1, 1, 1, 1});
  std::shared_ptr<const PassTable> shared(&table, [](const PassTable*) {});
  const auto b = blueprint(2);
  // Swath 0 (row −1, −1, −1, 0): only nozzles 96..127 print, with pass 0.
  const PassMaskOperation mask(b, shared, b->row_for_swath(0));
  Region region = region_with(0, std::vector<std::uint64_t>(128, 0), 0x0F);
  mask.run(region);
  for (std::size_t j = 0; j < 96; ++j) EXPECT_EQ(region.dots.get(j, 0), 0x0F) << j;
  for (std::size_t j = 96; j < 128; ++j) EXPECT_EQ(region.dots.get(j, 0), 0x00) << j;
  set_cell(table, 0, 0, {0, 0, 0, 0});
}

TEST(PassMask, OnePassKeepsEveryDot) {
  std::shared_ptr<const PassTable> shared(&zero_table(), [](const PassTable*) {});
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
