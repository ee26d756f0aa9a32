// LogRateLimiter: decides which lines of a flood of similar log lines are written.
//
// Time is cut into windows: the first `lines_per_window` lines of a window are written, the
// rest are held back and counted, and once the window is over the count is handed out for one
// summary line. A window starts with the first line after the previous one ended. Time is passed
// in, so the class is pure; not thread-safe: its owner serialises the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace engine {

class LogRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  LogRateLimiter(std::size_t lines_per_window, Clock::duration window);

  struct Admission {
    // Lines held back in windows that are over: worth a summary line before this one.
    std::uint64_t unreported = 0;
    // Whether this line is written.
    bool write = false;
    // This line is the first one its window holds back: the caller should call flush() at
    // window_end() so that the summary does not wait for the next line.
    bool first_held_back = false;
  };

  // One line that wants writing at `now`.
  Admission admit(Clock::time_point now);
  // The count of lines held back in a window that is over at `now` (then forgotten); 0 while
  // the window lasts or when nothing was held back.
  std::uint64_t flush(Clock::time_point now);
  // The end of the current window.
  Clock::time_point window_end() const { return window_start_ + window_; }

 private:
  std::size_t lines_per_window_;
  Clock::duration window_;
  bool in_window_ = false;
  Clock::time_point window_start_{};
  std::size_t written_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace engine
