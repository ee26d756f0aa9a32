// ImageFile: an image file opened for reading, owned by the loader that decodes it.
//
// Holds one file descriptor and closes it when destroyed. Move-only; one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lib/base/error.hpp"

namespace engine::primitive {

class ImageFile {
 public:
  // Opens `path` read-only. A directory is refused with the system's "Is a directory" text,
  // and a FIFO or device never blocks the caller (the file is opened without waiting). Every
  // failure is a LoadError Io with the operating system's text.
  static std::expected<ImageFile, LoadError> open(const std::string& path);

  // Takes ownership of an already open descriptor (used by the fuzz targets and benchmarks).
  explicit ImageFile(int fd) : fd_(fd) {}
  ImageFile(ImageFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ImageFile& operator=(ImageFile&& other) noexcept;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The size in bytes of the file at `path`, read from the file system by name. Io with the
// operating system's text when it cannot be read, for example when the file is gone.
std::expected<std::uint64_t, LoadError> file_size_at(const std::string& path);

}  // namespace engine::primitive
