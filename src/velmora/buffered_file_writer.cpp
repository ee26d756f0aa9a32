/*
 * Gathers small writes in a fixed buffer and hands them to the file in larger pieces. Both write
 * and flush end in write_through, which does the actual output. The descriptor doubles as the mark
 * of ownership: a writer without one has nothing to flush or close, which is what makes destroying
 * a moved-from writer harmless.
 */
#include "velmora/buffered_file_writer.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "zorvane_container/file_io.hpp"

namespace engine::velmora {

std::expected<BufferedFileWriter, EngineError> BufferedFileWriter::create(
    const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(RuntimeError::io_error(os_error_text(errno)));
  return BufferedFileWriter(std::move(fd));
}

BufferedFileWriter::BufferedFileWriter(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity)) {}

BufferedFileWriter& BufferedFileWriter::operator=(BufferedFileWriter&& other) noexcept {
  if (this != &other) {
    // The file held until now gets its remaining bytes and is closed before its descriptor and
    // buffer are replaced.
    close();
    fd_ = std::move(other.fd_);
    buffer_ = std::move(other.buffer_);
    // The source has lost its buffer, so its count must drop to 0 for a later flush on it to
    // return at once.
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

BufferedFileWriter::~BufferedFileWriter() { close(); }

void BufferedFileWriter::close() {
  if (!fd_) return;
  (void)flush();
  fd_.reset();
}

std::expected<void, EngineError> BufferedFileWriter::write(std::span<const std::uint8_t> bytes) {
  // With 8000 bytes buffered, 192 more fill the buffer exactly and stay in it; 193 force a flush
  // first.
  if (used_ + bytes.size() > kCapacity) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  // A block this large skips the buffer. used_ is 0 by now, because any buffered byte would have
  // caused the flush above, so the file keeps the order of the calls.
  if (bytes.size() >= kCapacity) return write_through(bytes);
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

std::expected<void, EngineError> BufferedFileWriter::flush() {
  if (used_ == 0) return {};
  // The buffer counts as written even when the write fails: a failed writer is not retried.
  const std::size_t size = std::exchange(used_, 0);
  return write_through({buffer_.get(), size});
}

std::expected<void, EngineError> BufferedFileWriter::write_through(
    std::span<const std::uint8_t> bytes) {
  auto written = zorvane::write_all(fd_.get(), std::as_bytes(bytes));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace engine::velmora
