// ScratchDirectory: a job's own working directory, a new uniquely named directory
// ("engine-job-" and six random characters) under the system's temporary directory, readable and
// writable by its owner only; destroying the object removes the directory with everything still
// in it.
//
// While it exists the object holds an exclusive lock (flock) on the directory. A daemon that was
// killed leaves its directory behind unlocked, so remove_abandoned(), run at start, can tell
// those from the directories of a process that is still running and remove only them.
//
// Move-only; create it on one thread, then any thread may read its path. Removal failures are
// ignored: nothing can be done about them when a job ends.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "lib/base/unique_fd.hpp"

namespace engine::velmora {

class ScratchDirectory {
 public:
  // The directory that scratch directories are made in (TMPDIR, else /tmp); on failure the
  // operating system's error text.
  static std::expected<std::filesystem::path, std::string> base();

  // Creates the directory; on failure returns the operating system's error text.
  static std::expected<ScratchDirectory, std::string> create();

  // Removes the scratch directories in base() that belong to this user and that no live
  // process holds; returns how many it removed.
  static std::size_t remove_abandoned();

  ScratchDirectory(ScratchDirectory&& other) noexcept;
  ScratchDirectory& operator=(ScratchDirectory&& other) noexcept;
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  ScratchDirectory(std::filesystem::path path, UniqueFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  void remove() noexcept;

  std::filesystem::path path_;  // empty once moved from
  UniqueFd lock_;               // the directory, opened and locked
};

}  // namespace engine::velmora
