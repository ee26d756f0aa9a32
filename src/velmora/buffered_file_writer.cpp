#include "velmora/buffered_file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace engine::velmora {

std::expected<BufferedFileWriter, EngineError> BufferedFileWriter::create(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(RuntimeError::io_error(os_error_text(errno)));
  return BufferedFileWriter(fd);
}

BufferedFileWriter::BufferedFileWriter(int fd)
    : fd_(fd), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity)) {}

BufferedFileWriter::BufferedFileWriter(BufferedFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

BufferedFileWriter& BufferedFileWriter::operator=(BufferedFileWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

BufferedFileWriter::~BufferedFileWriter() { close(); }

void BufferedFileWriter::close() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, EngineError> BufferedFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (used_ + bytes.size() > kCapacity) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (bytes.size() >= kCapacity) return write_all(bytes.data(), bytes.size());
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

std::expected<void, EngineError> BufferedFileWriter::flush() {
  if (used_ == 0) return {};
  const std::size_t size = std::exchange(used_, 0);
  return write_all(buffer_.get(), size);
}

std::expected<void, EngineError> BufferedFileWriter::write_all(const std::uint8_t* data,
                                                               std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RuntimeError::io_error(os_error_text(errno)));
    }
    if (written == 0) return std::unexpected(RuntimeError::io_error(os_error_text(EIO)));
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace engine::velmora
