/*
 * Creates a private directory, ties its life to an object, and sweeps up directories that earlier
 * processes left behind. The name pattern and the flock link the two halves: create makes a
 * directory and locks it, and remove_abandoned deletes a matching one only after taking that same
 * lock itself. An empty path marks an object that owns nothing, which is how moves and repeated
 * removal stay harmless.
 */
#include "velmora/scratch_directory.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/base/error.hpp"

namespace engine::velmora {
namespace {

constexpr std::string_view kPrefix = "engine-job-";
constexpr std::size_t kRandomChars = 6;  // what mkdtemp puts in place of "XXXXXX"

// The directory at `path`, opened and locked exclusively without waiting; an empty UniqueFd
// when it cannot be opened or another process holds the lock.
UniqueFd lock_directory(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link in the directory's place. O_CLOEXEC matters for the lock: a
  // descriptor inherited across exec would keep it held after this process ends.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

bool is_scratch_name(std::string_view name) {
  // Checks length and prefix only: 11 characters plus 6 makes 17.
  return name.size() == kPrefix.size() + kRandomChars && name.starts_with(kPrefix);
}

}  // namespace

std::expected<std::filesystem::path, std::string> ScratchDirectory::base() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(os_error_text(error.value()));
  return path;
}

std::expected<ScratchDirectory, std::string> ScratchDirectory::create() {
  auto base_path = base();
  if (!base_path) return std::unexpected(base_path.error());
  // mkdtemp picks a name that did not exist and creates the directory with mode 0700.
  std::string name = (*base_path / (std::string(kPrefix) + "XXXXXX")).string();
  // mkdtemp overwrites the X's inside name, so from here on name holds the real path.
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(os_error_text(errno));
  UniqueFd lock = lock_directory(name);
  if (!lock) {
    const int error = errno;
    std::error_code ignored;
    std::filesystem::remove_all(name, ignored);
    return std::unexpected(os_error_text(error));
  }
  return ScratchDirectory(std::filesystem::path(std::move(name)), std::move(lock));
}

std::size_t ScratchDirectory::remove_abandoned() {
  auto base_path = base();
  if (!base_path) return 0;
  std::error_code error;
  std::filesystem::directory_iterator entries(*base_path, error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    const std::filesystem::path& path = entry.path();
    if (!is_scratch_name(path.filename().string())) continue;
    struct stat status {};
    // lstat describes the entry itself, so a link to a directory fails the S_ISDIR test.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      continue;
    }
    // A directory whose lock nobody holds belongs to no running process.
    UniqueFd lock = lock_directory(path);
    // Each open has its own flock, so directories that this same process holds are skipped as
    // well.
    if (!lock) continue;
    std::error_code ignored;
    if (std::filesystem::remove_all(path, ignored) > 0) ++removed;
  }
  return removed;
}

ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

ScratchDirectory& ScratchDirectory::operator=(ScratchDirectory&& other) noexcept {
  // Without this test, self-assignment would delete the directory the object still owns.
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

ScratchDirectory::~ScratchDirectory() { remove(); }

void ScratchDirectory::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  // Deletes before releasing the lock, so a sweep in another process does not take the
  // half-deleted directory for an abandoned one.
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
  lock_.reset();
}

}  // namespace engine::velmora
