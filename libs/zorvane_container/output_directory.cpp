/*
 * Holds a directory open and later compares it with whatever its path leads to. Opening records
 * the device and inode numbers; each check first asks the held descriptor whether the directory
 * still exists, then looks the path up again and compares the two numbers.
 */
#include "zorvane_container/output_directory.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "zorvane_container/output_path.hpp"

namespace zorvane {

std::expected<OutputDirectory, int> OutputDirectory::open(std::filesystem::path output_path) {
  std::filesystem::path directory = output_directory(output_path);
  engine::UniqueFd fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(errno);
  // The open descriptor keeps the inode from being reused, so a new directory at the path cannot
  // show the same pair of numbers.
  return OutputDirectory(std::move(fd), std::move(output_path), std::move(directory),
                         static_cast<std::uint64_t>(status.st_dev),
                         static_cast<std::uint64_t>(status.st_ino));
}

engine::RuntimeError OutputDirectory::refusal(std::string_view why) const {
  return engine::RuntimeError::io_error(
      fmt::format("{}: the directory {} {}", output_path_.string(), directory_.string(), why));
}

std::expected<void, engine::RuntimeError> OutputDirectory::check() const {
  struct stat held {};
  if (::fstat(fd_.get(), &held) != 0) {
    return std::unexpected(
        refusal(fmt::format("cannot be read: {}", engine::os_error_text(errno))));
  }
  // Comes before the path lookup, so a directory deleted and made again is reported as removed,
  // not replaced.
  if (held.st_nlink == 0) return std::unexpected(refusal("was removed while the job ran"));
  struct stat there {};
  if (::stat(directory_.c_str(), &there) != 0) {
    // The path's last component is gone, or a parent is missing or no longer a directory.
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::unexpected(refusal("was moved away while the job ran"));
    }
    return std::unexpected(
        refusal(fmt::format("cannot be read: {}", engine::os_error_text(errno))));
  }
  if (static_cast<std::uint64_t>(there.st_dev) != device_ ||
      static_cast<std::uint64_t>(there.st_ino) != inode_) {
    return std::unexpected(refusal("was replaced while the job ran"));
  }
  return {};
}

}  // namespace zorvane
