// BufferedFileWriter: appends bytes to a file through an 8192-byte buffer.
//
// Owns the open file; dropping it writes what is left in the buffer, ignoring errors, and
// closes the file. Writes and flushes report the operating system's error text as a runtime
// IoError. Not thread-safe: one thread uses a writer at a time (it may be moved between threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "lib/base/error.hpp"
#include "lib/base/unique_fd.hpp"

namespace engine::velmora {

class BufferedFileWriter {
 public:
  static constexpr std::size_t kCapacity = 8192;

  // Creates (or truncates) `path` for writing.
  static std::expected<BufferedFileWriter, EngineError> create(const std::filesystem::path& path);

  BufferedFileWriter(BufferedFileWriter&& other) noexcept = default;
  BufferedFileWriter& operator=(BufferedFileWriter&& other) noexcept;
  ~BufferedFileWriter();

  // Queues `bytes`; the buffer goes to the file whenever it would overflow.
  std::expected<void, EngineError> write(std::span<const std::uint8_t> bytes);
  // Writes the buffered bytes to the file.
  std::expected<void, EngineError> flush();

 private:
  explicit BufferedFileWriter(UniqueFd fd);
  std::expected<void, EngineError> write_through(std::span<const std::uint8_t> bytes);
  void close();

  UniqueFd fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace engine::velmora
