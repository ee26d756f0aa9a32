#include "primitive/loaders/image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace engine::primitive {

std::expected<ImageFile, LoadError> ImageFile::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever. It has
  // no effect on regular files.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(LoadError::io(os_error_text(errno)));
  ImageFile file{UniqueFd(fd)};
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(LoadError::io(os_error_text(errno)));
  // Reading a directory fails only later and with a misleading text; refuse it here as the
  // file that cannot be opened that it is.
  if (S_ISDIR(info.st_mode)) return std::unexpected(LoadError::io(os_error_text(EISDIR)));
  return file;
}

std::optional<std::uint64_t> ImageFile::regular_size() const {
  struct stat info {};
  if (::fstat(fd(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<std::uint64_t, LoadError> file_size_at(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(LoadError::io(os_error_text(errno)));
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace engine::primitive
