/*
 * Both calls share one window state: admit() opens, counts and closes windows, while flush() can
 * only close one, so a held-back count is handed out once, by whichever call first finds the
 * window over.
 */
#include "lib/base/log_rate_limiter.hpp"

namespace engine {

LogRateLimiter::LogRateLimiter(std::size_t lines_per_window, Clock::duration window)
    : lines_per_window_(lines_per_window), window_(window) {}

LogRateLimiter::Admission LogRateLimiter::admit(Clock::time_point now) {
  Admission admission;
  if (in_window_ && now >= window_end()) {
    admission.unreported = held_back_;
    in_window_ = false;
  }
  if (!in_window_) {
    in_window_ = true;
    window_start_ = now;
    written_ = 0;
    held_back_ = 0;
  }
  if (written_ < lines_per_window_) {
    ++written_;
    admission.write = true;
  } else {
    // The count before the increment is compared, so only the step from 0 to 1 sets the flag.
    admission.first_held_back = held_back_++ == 0;
  }
  return admission;
}

std::uint64_t LogRateLimiter::flush(Clock::time_point now) {
  if (!in_window_ || now < window_end()) return 0;
  in_window_ = false;
  const std::uint64_t held_back = held_back_;
  held_back_ = 0;
  return held_back;
}

}  // namespace engine
