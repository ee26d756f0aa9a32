/*
 * Two loops in the unnamed namespace do the system calls and report plain errno values; the public
 * overloads differ only in how they turn such a value into a RuntimeError, with or without the
 * path. The value is carried along as a number because later calls may change errno.
 */
#include "zorvane_container/file_io.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane {
namespace {

// Writes all of `bytes`; 0, or the errno value of the failure.
int write_all_or_errno(int fd, std::span<const std::byte> bytes) {
  // write() may take only part of the bytes, so the loop goes on with the rest; an empty span
  // returns 0 without a system call.
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A signal interrupted the call before any byte was transferred, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return errno;
    }
    // No errno value comes with a zero result, and retrying could loop forever, so it is reported
    // as an I/O error.
    if (written == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

// Fills `buffer` as far as the file goes; the byte count, or the errno value of the failure.
std::expected<std::size_t, int> read_full_or_errno(int fd, std::span<std::byte> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // The end of the file is not an error: with a 100-byte buffer and 70 bytes left, the loop
    // reads 70, then 0, and returns 70. Callers take a count below the buffer's size as the end.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace

std::unexpected<engine::RuntimeError> os_error(int code) {
  return std::unexpected(engine::RuntimeError::io_error(engine::os_error_text(code)));
}

std::unexpected<engine::RuntimeError> os_error(const std::filesystem::path& path,
                                               std::string_view what, int code) {
  return std::unexpected(engine::RuntimeError::io_error(
      fmt::format("{}: {}: {}", path.string(), what, engine::os_error_text(code))));
}

std::expected<void, engine::RuntimeError> write_all(int fd, std::span<const std::byte> bytes) {
  if (const int code = write_all_or_errno(fd, bytes); code != 0) return os_error(code);
  return {};
}

std::expected<void, engine::RuntimeError> write_all(int fd, std::span<const std::byte> bytes,
                                                    const std::filesystem::path& path) {
  if (const int code = write_all_or_errno(fd, bytes); code != 0) {
    return os_error(path, "cannot write", code);
  }
  return {};
}

std::expected<std::size_t, engine::RuntimeError> read_full(int fd, std::span<std::byte> buffer) {
  auto filled = read_full_or_errno(fd, buffer);
  if (!filled) return os_error(filled.error());
  return *filled;
}

std::expected<std::size_t, engine::RuntimeError> read_full(int fd, std::span<std::byte> buffer,
                                                           const std::filesystem::path& path) {
  auto filled = read_full_or_errno(fd, buffer);
  if (!filled) return os_error(path, "cannot read", filled.error());
  return *filled;
}

}  // namespace zorvane
