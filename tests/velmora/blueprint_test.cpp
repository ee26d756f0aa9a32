#include "velmora/blueprint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace engine::velmora {
namespace {

using Row = std::vector<std::int32_t>;

Blueprint make(std::int32_t passes, std::uint64_t width = 1000, std::uint64_t height = 10,
               bool bidirectional = false, std::int32_t voffset = 0) {
  return Blueprint::create(static_cast<std::uint32_t>(passes), width, height, bidirectional,
                           voffset);
}

// The swath count rule walked swath by swath, as written: one counter per pass starting at W,
// each swath takes one segment height per occurrence of a pass on its row.
std::uint64_t walk_swaths(const Blueprint& b, std::uint64_t width) {
  std::vector<std::int64_t> counters(b.passes(), static_cast<std::int64_t>(width));
  const auto seg = static_cast<std::int64_t>(b.segment_height());
  std::uint64_t s = 0;
  for (;;) {
    bool more = false;
    for (auto c : counters) more = more || c > seg;
    if (!more) return s;
    for (auto pass : b.row_for_swath(s)) {
      if (pass >= 0) counters[static_cast<std::size_t>(pass)] -= seg;
    }
    ++s;
  }
}

TEST(Blueprint, SchedulesForOneAndTwoPasses) {
  const Blueprint one = make(1);
  EXPECT_EQ(one.schedule(), (std::vector<Row>{{-1, 0}, {0, 0}}));
  EXPECT_EQ(one.schedule_rows(), 2u);

  const Blueprint two = make(2);
  EXPECT_EQ(two.schedule(),
            (std::vector<Row>{{-1, -1, -1, 0}, {-1, -1, 0, 0}, {-1, 1, 0, 0}, {1, 1, 0, 0}}));
  EXPECT_EQ(Blueprint::pass_order(2), (Row{1, 1, 0, 0}));
}

TEST(Blueprint, SixtyFourPassesHaveOneNozzleSegmentsAndTheFullPassOrderLast) {
  const Blueprint b = make(64);
  ASSERT_EQ(b.schedule_rows(), 128u);
  const Row& last = b.schedule().back();
  for (std::size_t j = 0; j < 128; ++j) EXPECT_EQ(last[j], 63 - static_cast<int>(j / 2)) << j;
  // Row i switches on the last i + 1 segments.
  for (std::size_t i = 0; i < 128; ++i) {
    const Row& row = b.schedule()[i];
    for (std::size_t j = 0; j < 128; ++j) EXPECT_EQ(row[j] == -1, j < 127 - i) << i << "," << j;
  }
}

TEST(Blueprint, SegmentHeightAndCount) {
  struct Case {
    std::int32_t passes;
    std::uint32_t height, count;
  };
  for (const Case c : {Case{1, 64, 2}, Case{2, 32, 4}, Case{4, 16, 8}, Case{8, 8, 16},
                       Case{16, 4, 32}, Case{32, 2, 64}, Case{64, 1, 128}}) {
    const Blueprint b = make(c.passes);
    EXPECT_EQ(b.passes(), static_cast<std::uint32_t>(c.passes));
    EXPECT_EQ(b.segment_height(), c.height) << c.passes;
    EXPECT_EQ(b.segment_count(), c.count) << c.passes;
  }
}

TEST(Blueprint, RowForSwathStopsAtTheLastRow) {
  const Blueprint b = make(2);
  EXPECT_EQ(Row(b.row_for_swath(2).begin(), b.row_for_swath(2).end()), (Row{-1, 1, 0, 0}));
  for (std::uint64_t s : {std::uint64_t{3}, std::uint64_t{4}, std::uint64_t{1000},
                          std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(Row(b.row_for_swath(s).begin(), b.row_for_swath(s).end()), (Row{1, 1, 0, 0})) << s;
  }
}

TEST(Blueprint, SwathCountExamples) {
  struct Case {
    std::int32_t passes;
    std::uint64_t width, swaths;
  };
  for (const Case c : {Case{1, 1000, 8}, Case{2, 1000, 18}, Case{4, 1000, 38}, Case{1, 65, 1},
                       Case{2, 33, 3}, Case{1, 64, 0}, Case{1, 0, 0}, Case{64, 1, 0}}) {
    EXPECT_EQ(make(c.passes, c.width).swath_count(), c.swaths)
        << "passes " << c.passes << " width " << c.width;
  }
}

TEST(Blueprint, SwathCountMatchesTheSwathBySwathRule) {
  std::mt19937_64 rng(7);
  for (std::int32_t passes : {1, 2, 4, 8, 16, 32, 64}) {
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t width = i < 100 ? static_cast<std::uint64_t>(i * 3) : rng() % 100000;
      const Blueprint b = make(passes, width);
      EXPECT_EQ(b.swath_count(), walk_swaths(b, width)) << "passes " << passes << " W " << width;
    }
  }
  // A width beyond the signed range neither wraps nor takes a walk of 2^57 swaths.
  EXPECT_EQ(make(1, std::numeric_limits<std::uint64_t>::max()).swath_count(),
            1 + (std::numeric_limits<std::int64_t>::max() - 64 - 64 + 127) / 128);
}

TEST(Blueprint, HeightAddsTheVerticalOffsetOnlyForBidirectionalJobs) {
  EXPECT_EQ(make(1, 1000, 10, false, -5).height(), 10u);
  EXPECT_EQ(make(1, 1000, 10, true, -5).height(), 15u);
  EXPECT_EQ(make(1, 1000, 10, true, 4).height(), 14u);
  EXPECT_EQ(make(1, 1000, 10, true, -5).voffset(), -5);
  EXPECT_EQ(make(1, 1000, 10, false, std::numeric_limits<std::int32_t>::min()).height(), 10u);
}

// Refusals of pass counts and heights are the job model's (job_test.cpp); the blueprint states
// the job height without wrapping at the ends of the range.
TEST(Blueprint, JobHeightSaturatesAndTakesTheWholeOffset) {
  EXPECT_EQ(Blueprint::job_height(10, true, std::numeric_limits<std::int32_t>::min()),
            2'147'483'658u);
  EXPECT_EQ(Blueprint::job_height(std::numeric_limits<std::uint64_t>::max(), true, 5),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Blueprint::job_height(std::numeric_limits<std::uint64_t>::max(), false, 5),
            std::numeric_limits<std::uint64_t>::max());
}

// Even swaths print the odd columns; in bidirectional jobs they also travel back, bottom up.
// Odd swaths never do, whatever the setting. Swaths past the schedule's rows and past 2^32 keep
// the rule of their parity.
TEST(Blueprint, DirectionOfEachSwath) {
  struct Case {
    bool bidirectional;
    std::uint64_t swath;
    SwathDirection direction;
  };
  constexpr std::uint64_t kFar = (std::uint64_t{1} << 32) + 6;
  const Case cases[] = {
      {false, 0, {true, false}},  {false, 1, {false, false}},   {false, 2, {true, false}},
      {false, 7, {false, false}}, {false, kFar, {true, false}}, {false, kFar + 1, {false, false}},
      {true, 0, {true, true}},    {true, 1, {false, false}},    {true, 2, {true, true}},
      {true, 7, {false, false}},  {true, kFar, {true, true}},   {true, kFar + 1, {false, false}},
  };
  for (const Case& c : cases) {
    for (const std::int32_t passes : {1, 4}) {
      EXPECT_EQ(make(passes, 1000, 10, c.bidirectional, 3).direction(c.swath), c.direction)
          << "bidirectional " << c.bidirectional << " swath " << c.swath << " passes " << passes;
    }
  }
}

}  // namespace
}  // namespace engine::velmora
