// ScratchDirectory: a job's own working directory, a new uniquely named directory under the
// system's temporary directory, readable and writable by its owner only; destroying the object
// removes the directory with everything still in it.
//
// Move-only; create it on one thread, then any thread may read its path. Removal failures are
// ignored: nothing can be done about them when a job ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace engine::tintra3 {

class ScratchDirectory {
 public:
  // Creates the directory; on failure returns the operating system's error text.
  static std::expected<ScratchDirectory, std::string> create();

  ScratchDirectory(ScratchDirectory&& other) noexcept;
  ScratchDirectory& operator=(ScratchDirectory&& other) noexcept;
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;  // empty once moved from
};

}  // namespace engine::tintra3
