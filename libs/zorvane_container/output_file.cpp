#include "zorvane_container/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zorvane_container/file_io.hpp"
#include "zorvane_container/output_path.hpp"

namespace zorvane {

namespace {

using engine::RuntimeError;

constexpr int kNewFileMode = 0666;  // the umask takes its part, as for any new file
constexpr int kNameAttempts = 100;
// What failed, in the errors, which all name the target path.
constexpr std::string_view kCannotCreate = "cannot create";
constexpr std::string_view kCannotPlace = "cannot put in place";

// Linking an unnamed file goes through its /proc/self/fd entry; without /proc it cannot be done.
bool proc_fd_available() { return ::access("/proc/self/fd", X_OK) == 0; }

}  // namespace

std::expected<OutputFile, RuntimeError> OutputFile::create(std::filesystem::path target,
                                                           bool allow_unnamed) {
  if (!output_file_name(target)) {
    return std::unexpected(RuntimeError::invalid_parameters(
        fmt::format("output_path must end in a file name, got \"{}\"", target.string())));
  }
  // A directory in the way would only show at the very end, after all the work.
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return os_error(target, kCannotCreate, EISDIR);
  }

  const std::filesystem::path dir = output_directory(target);
  if (allow_unnamed && proc_fd_available()) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) return OutputFile(engine::UniqueFd(fd), std::move(target), {});
    // These mean the file system (or kernel) has no unnamed files; anything else is final.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return os_error(target, kCannotCreate, errno);
    }
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path temp = temporary_output_path(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) return OutputFile(engine::UniqueFd(fd), std::move(target), std::move(temp));
    if (errno != EEXIST) return os_error(target, kCannotCreate, errno);
  }
  return os_error(target, kCannotCreate, EEXIST);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      target_(std::move(other.target_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      committed_(std::exchange(other.committed_, true)) {}

OutputFile::~OutputFile() {
  if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

std::expected<void, RuntimeError> OutputFile::write(std::span<const std::byte> bytes) {
  return write_all(fd_.get(), bytes, target_);
}

std::expected<void, RuntimeError> OutputFile::link_unnamed() {
  const std::string proc_path = fmt::format("/proc/self/fd/{}", fd_.get());
  if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return {};
  }
  if (errno != EEXIST) return os_error(target_, kCannotPlace, errno);
  // A file is already there: link under a fresh hidden name and rename that over it, which
  // replaces the old file in one step.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path temp = temporary_output_path(target_);
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return os_error(target_, kCannotPlace, errno);
    }
    if (::rename(temp.c_str(), target_.c_str()) != 0) {
      int code = errno;
      ::unlink(temp.c_str());
      return os_error(target_, kCannotPlace, code);
    }
    return {};
  }
  return os_error(target_, kCannotPlace, EEXIST);
}

std::expected<void, RuntimeError> OutputFile::commit() {
  if (::fsync(fd_.get()) != 0) return os_error(target_, "cannot flush to disk", errno);
  if (unnamed()) {
    if (auto linked = link_unnamed(); !linked) return linked;
    fd_.reset();
  } else {
    if (fd_.close() != 0) return os_error(target_, "cannot close", errno);
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
      return os_error(target_, kCannotPlace, errno);
    }
  }
  committed_ = true;
  // Make the new directory entry durable too; the file is in place whatever this reports.
  engine::UniqueFd dir(
      ::open(output_directory(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace zorvane
