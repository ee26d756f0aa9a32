#include "zorvane_container/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace zorvane {

std::unexpected<engine::RuntimeError> os_error(int code) {
  return std::unexpected(engine::RuntimeError::io_error(engine::os_error_text(code)));
}

std::expected<void, engine::RuntimeError> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (written == 0) return os_error(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::size_t, engine::RuntimeError> read_full(int fd, std::span<std::byte> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace zorvane
