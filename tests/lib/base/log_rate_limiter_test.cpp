#include "lib/base/log_rate_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace engine {
namespace {

using namespace std::chrono_literals;
using Clock = LogRateLimiter::Clock;

// A timeline of lines wanting to be written to a limiter of 3 lines per second.
TEST(LogRateLimiterTest, WritesABurstThenHoldsBackAndSummarises) {
  const Clock::time_point t0{};
  struct Step {
    Clock::duration at;
    bool write;
    bool first_held_back;
    std::uint64_t unreported;
  } steps[] = {
      {0ms, true, false, 0},     // a window opens at the first line
      {100ms, true, false, 0},   //
      {200ms, true, false, 0},   //
      {300ms, false, true, 0},   // the fourth is held back: the caller arranges a flush
      {999ms, false, false, 0},  // still the same window
      {1000ms, true, false, 2},  // a new window: the two held back are reported first
      {1001ms, true, false, 0},  //
      {5000ms, true, false, 0},  // nothing held back in between: nothing to report
      {5000ms, true, false, 0},  //
      {5000ms, true, false, 0},  //
      {5000ms, false, true, 0},  //
      {6500ms, true, false, 1},  // the window started at 5 s
  };
  LogRateLimiter limiter(3, 1s);
  for (const Step& step : steps) {
    const auto admission = limiter.admit(t0 + step.at);
    EXPECT_EQ(admission.write, step.write) << step.at.count();
    EXPECT_EQ(admission.first_held_back, step.first_held_back) << step.at.count();
    EXPECT_EQ(admission.unreported, step.unreported) << step.at.count();
  }
}

TEST(LogRateLimiterTest, FlushReportsAWindowOnlyOnceItIsOver) {
  const Clock::time_point t0{};
  LogRateLimiter limiter(1, 1s);
  EXPECT_EQ(limiter.flush(t0), 0u);  // nothing yet
  EXPECT_TRUE(limiter.admit(t0).write);
  EXPECT_FALSE(limiter.admit(t0 + 10ms).write);
  EXPECT_FALSE(limiter.admit(t0 + 20ms).write);
  EXPECT_EQ(limiter.window_end(), t0 + 1s);
  EXPECT_EQ(limiter.flush(t0 + 999ms), 0u);  // the window lasts
  EXPECT_EQ(limiter.flush(t0 + 1s), 2u);
  EXPECT_EQ(limiter.flush(t0 + 2s), 0u);  // reported once
  // The next line opens a new window and has nothing left to report.
  const auto admission = limiter.admit(t0 + 3s);
  EXPECT_TRUE(admission.write);
  EXPECT_EQ(admission.unreported, 0u);
  EXPECT_EQ(limiter.window_end(), t0 + 4s);
}

}  // namespace
}  // namespace engine
