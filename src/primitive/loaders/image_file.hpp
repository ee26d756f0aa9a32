// ImageFile: an image file opened for reading, owned by the loader that decodes it.
//
// Holds the file's descriptor in a UniqueFd, which closes it when the ImageFile goes.
// Move-only; one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/base/unique_fd.hpp"

namespace engine::primitive {

class ImageFile {
 public:
  // Opens `path` read-only. A directory is refused with the system's "Is a directory" text,
  // and a FIFO or device never blocks the caller (the file is opened without waiting). Every
  // failure is a LoadError Io with the operating system's text.
  static std::expected<ImageFile, LoadError> open(const std::string& path);

  // Takes ownership of an already open descriptor (used by the fuzz targets).
  explicit ImageFile(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  // The file's size when it is a regular file; nothing for a pipe or a device, or when the
  // system cannot say.
  std::optional<std::uint64_t> regular_size() const;

 private:
  UniqueFd fd_;
};

// The size in bytes of the file at `path`, read from the file system by name. Io with the
// operating system's text when it cannot be read, for example when the file is gone.
std::expected<std::uint64_t, LoadError> file_size_at(const std::string& path);

}  // namespace engine::primitive
