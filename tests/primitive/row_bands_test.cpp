// for_row_bands: the bands cover every row once, in order, with sizes that differ by at most one
// row, each on a thread of its own; an exception in any band reaches the caller.
#include "primitive/row_bands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace engine::primitive {
namespace {

TEST(RowBandsTest, BandsCoverEveryRowOnceInEvenContiguousRanges) {
  struct Case {
    std::uint64_t rows;
    unsigned bands;
    std::size_t expected_bands;
  };
  // The edge cases are the last ones and 5 rows in 8 bands: there are never more bands than rows,
  // no rows means no call at all, and a request for 0 bands still runs one.
  for (const Case& c :
       {Case{170, 2, 2}, Case{171, 2, 2}, Case{16, 8, 8}, Case{17, 3, 3}, Case{5, 8, 5},
        Case{1, 2, 1}, Case{0, 2, 0}, Case{683, 1, 1}, Case{100, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows in " << c.bands << " bands");
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::set<std::thread::id> threads;
    for_row_bands(c.rows, c.bands, [&](std::uint64_t begin, std::uint64_t end) {
      // Bands run at the same time, so the lock guards both containers.
      std::lock_guard lock(mutex);
      seen.emplace_back(begin, end);
      threads.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(seen.size(), c.expected_bands);
    EXPECT_EQ(threads.size(), c.expected_bands);
    // Threads finish in no fixed order, so the ranges are sorted before they are walked.
    std::sort(seen.begin(), seen.end());
    std::uint64_t next = 0;
    std::uint64_t smallest = c.rows, largest = 0;
    for (const auto& [begin, end] : seen) {
      // Each band must start where the previous one ended, which rules out gaps and overlaps; 17
      // rows in 3 bands leave sizes of 5, 6 and 6 in some order.
      EXPECT_EQ(begin, next);
      EXPECT_LT(begin, end);
      smallest = std::min(smallest, end - begin);
      largest = std::max(largest, end - begin);
      next = end;
    }
    EXPECT_EQ(next, c.rows);
    if (!seen.empty()) {
      EXPECT_LE(largest - smallest, 1u);
    }
  }
}

TEST(RowBandsTest, AnExceptionInABandIsRethrownAfterEveryBandHasEnded) {
  std::atomic<int> ended = 0;
  EXPECT_THROW(for_row_bands(40, 4,
                             [&](std::uint64_t begin, std::uint64_t) {
                               // Counted before the throw, so failing bands count too. Of the four
                               // bands only the one starting at row 0 returns normally; three
                               // throw, yet the caller gets a single exception.
                               ++ended;
                               if (begin != 0) throw std::runtime_error("band failed");
                             }),
               std::runtime_error);
  EXPECT_EQ(ended, 4);
}

}  // namespace
}  // namespace engine::primitive
