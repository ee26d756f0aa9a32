/*
 * Checks ink totals at two levels: through InkCountOperation::run, whose message is read back from
 * a metadata channel, and through the static count over a plain byte buffer. Bits 0 to 3 of a dot
 * byte stand for cyan, magenta, yellow and black, and a total is the number of bytes with that bit
 * set. The last test drops the receiving end first and checks the log and the region instead.
 */
#include "velmora/operations/ink_count.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/base/log.hpp"

namespace engine::velmora {
namespace {

using operations::InkCountOperation;

TEST(InkCount, SendsOneCountPerRegion) {
  auto [tx, rx] = make_channel<MetadataMessage>();
  const InkCountOperation count(tx, 7);

  Region empty = Region::create(7, 0, 0, 512);
  count.run(empty);
  EXPECT_EQ(rx.try_recv(), MetadataMessage(InkCount{7, {0, 0, 0, 0}}));

  // Columns 512 to 514 over 128 rows make 3 × 128 = 384 dots, and the value 15 sets all four ink
  // bits in each.
  Region full = Region::create(7, 1, 512, 515);
  std::fill(full.dots.data().begin(), full.dots.data().end(), 15);
  count.run(full);
  EXPECT_EQ(rx.try_recv(), MetadataMessage(InkCount{7, {384, 384, 384, 384}}));

  Region mixed = Region::create(7, 2, 0, 2);
  mixed.dots.set(0, 0, 5);    // cyan and yellow
  mixed.dots.set(127, 1, 8);  // black
  mixed.dots.set(64, 1, 6);   // magenta and yellow
  count.run(mixed);
  EXPECT_EQ(rx.try_recv(), MetadataMessage(InkCount{7, {1, 1, 2, 1}}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// Sizes around the vector width and the 255 vectors after which lane sums are folded, bytes with
// every bit pattern (bits 4 to 7 are no ink), against counting bit by bit.
TEST(InkCount, CountsEveryInkBitOfAnyLengthAndIgnoresTheHighBits) {
  std::mt19937 rng(3);
  for (std::size_t size : {0, 1, 15, 16, 17, 100, 255 * 16 - 1, 255 * 16, 255 * 16 + 17, 65536,
                           65536 + 255 * 16 * 3 + 5}) {
    std::vector<std::uint8_t> dots(size);
    for (auto& dot : dots) dot = static_cast<std::uint8_t>(rng());
    std::array<std::uint64_t, kInkCount> expected{};
    for (std::uint8_t dot : dots) {
      for (unsigned k = 0; k < kInkCount; ++k) expected[k] += (dot >> k) & 1u;
    }
    EXPECT_EQ(InkCountOperation::count(dots), expected) << size;
    // With every bit set, a byte lane grows by one per vector, the fastest it can: after 255
    // vectors it is at its 8-bit limit, and one more before the fold would wrap it to 0.
    std::fill(dots.begin(), dots.end(), 0xFF);
    const std::uint64_t all = size;
    EXPECT_EQ(InkCountOperation::count(dots),
              (std::array<std::uint64_t, kInkCount>{all, all, all, all}))
        << size;
  }
}

TEST(InkCount, AGoneCollectorIsAWarningAndTheRegionGoesOn) {
  std::string warnings;
  log::init(log::Filter::parse("warn", warnings), false);
  auto [tx, rx] = make_channel<MetadataMessage>();
  rx.reset();
  const InkCountOperation count(tx, 0);
  Region region = Region::create(0, 0, 0, 1);
  region.dots.set(3, 0, 9);
  ::testing::internal::CaptureStderr();
  // Two runs, so that a warning given only for the first failed send would be noticed.
  count.run(region);
  count.run(region);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(region.dots.get(3, 0), 9);
  std::size_t lines = 0;
  for (std::size_t at = 0;
       (at = log.find("WARN  engine::velmora::operations::ink_count] Failed to send ink count\n",
                      at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

}  // namespace
}  // namespace engine::velmora
