/*
 * Serves reads from a window of file bytes and refills it when the current position lies outside.
 * position_ is where the caller stands, while window_start_ and window_size_ tell which bytes the
 * window holds. read() repeats copying, refilling or reading directly until the request is met or
 * the file ends.
 */
#include "primitive/loaders/read_ahead_file.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace engine::primitive {

ReadAheadFile::ReadAheadFile(ImageFile file, Access access, std::size_t window_bytes)
    : file_(std::move(file)), access_(access), window_(window_bytes) {}

ssize_t ReadAheadFile::read_file(std::uint8_t* into, std::size_t size) noexcept {
  if (access_ == Access::Sequential) return ::read(file_.fd(), into, size);
  return ::pread(file_.fd(), into, size, static_cast<off_t>(position_));
}

std::expected<std::size_t, int> ReadAheadFile::read(void* out, std::size_t size) noexcept {
  auto* target = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < size) {
    // The first comparison guards the unsigned subtraction, which would wrap after a seek to
    // before the window.
    if (position_ >= window_start_ && position_ - window_start_ < window_size_) {
      const std::size_t offset = position_ - window_start_;
      const std::size_t take = std::min(size - done, window_size_ - offset);
      std::memcpy(target + done, window_.data() + offset, take);
      done += take;
      position_ += take;
      continue;
    }
    // Large requests bypass the window.
    const bool direct = size - done >= window_.size();
    const ssize_t n =
        direct ? read_file(target + done, size - done) : read_file(window_.data(), window_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    if (direct) {
      done += static_cast<std::size_t>(n);
      position_ += static_cast<std::uint64_t>(n);
    } else {
      // Nothing has been copied yet and position_ stays put; the next turn of the loop serves the
      // request from the fresh window.
      window_start_ = position_;
      window_size_ = static_cast<std::size_t>(n);
    }
  }
  return done;
}

}  // namespace engine::primitive
