// ColorTable: what a filled entry gives back, the one value it cannot hold, and its count.

#include "tintra3/operations/intensity/color_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace engine::tintra3 {
namespace {

TEST(ColorTable, GivesBackWhatWasFilledAndCountsEachColourOnce) {
  const ColorTable table;
  struct Case {
    std::uint8_t rgb[3];
    std::uint32_t cmyk;
    bool kept;  // full ink on all four is the one value not remembered
  };
  const Case cases[] = {
      {{255, 255, 255}, 0x00000000u, true},  // no ink at all: not mistaken for an empty entry
      {{0, 0, 0}, 0xFF5A6B7Cu, true},       {{12, 200, 77}, 0x01020304u, true},
      {{12, 200, 78}, 0xFFFFFF00u, true},   {{1, 2, 3}, 0xFFFFFFFFu, false},
  };
  std::uint32_t cmyk = 0;
  for (const Case& c : cases) EXPECT_FALSE(table.find(ColorTable::key(c.rgb), cmyk));
  std::size_t kept = 0;
  for (const Case& c : cases) {
    table.fill(ColorTable::key(c.rgb), c.cmyk);
    // Filling the same colour again (another thread met it too) changes nothing.
    table.fill(ColorTable::key(c.rgb), c.cmyk);
    kept += c.kept ? 1 : 0;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmyk);
    EXPECT_EQ(table.find(ColorTable::key(c.rgb), cmyk), c.kept);
    if (c.kept) {
      EXPECT_EQ(cmyk, c.cmyk);
    }
  }
  EXPECT_EQ(table.filled_count(), kept);
  // Neighbouring colours are entries of their own.
  const std::uint8_t neighbour[3] = {12, 200, 76};
  EXPECT_FALSE(table.find(ColorTable::key(neighbour), cmyk));
}

}  // namespace
}  // namespace engine::tintra3
