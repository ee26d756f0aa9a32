// ByteSource: random-access reads from a container's bytes, either an open file (read with
// pread, so the container is never held in memory whole) or a block of memory (tests and the
// fuzz target).
//
// read() keeps no position, so one source may be read from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/unique_fd.hpp"
#include "zvcontainer/read_error.hpp"

namespace zvcontainer {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` with the bytes from `offset` on. A range past the end is an error that names
  // `what` was expected there.
  std::expected<void, ReadError> read(std::uint64_t offset, std::span<std::byte> out,
                                      std::string_view what) const;

 protected:
  // Reads the bytes of a range that lies inside the source.
  virtual std::expected<void, ReadError> read_inside(std::uint64_t offset,
                                                     std::span<std::byte> out) const = 0;
};

// The bytes of an open file. The descriptor is closed with the source.
class FileSource final : public ByteSource {
 public:
  // Opens a regular file for reading; the error is the operating system's text.
  static std::expected<std::unique_ptr<FileSource>, std::string> open(
      const std::filesystem::path& path);
  FileSource(engine::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  std::uint64_t size() const override { return size_; }

 private:
  std::expected<void, ReadError> read_inside(std::uint64_t offset,
                                             std::span<std::byte> out) const override;

  engine::UniqueFd fd_;
  std::uint64_t size_;
};

// A copy of a block of bytes.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
  MemorySource(const std::uint8_t* data, std::size_t size);

  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::expected<void, ReadError> read_inside(std::uint64_t offset,
                                             std::span<std::byte> out) const override;

  std::vector<std::byte> bytes_;
};

}  // namespace zvcontainer
