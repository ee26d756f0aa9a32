// OutputDirectory: the directory a container is to be made in (output_directory() of its output
// path), held open from the checks before a job to the job's end, so that a job whose directory
// is removed, moved away or replaced while it runs ends as soon as it looks, not when the
// container is written after all the work.
//
// open() takes hold of the directory (O_PATH: no read permission is needed). check() tells
// whether the output path still leads to that directory: a removed directory has no links left
// (fstat), a moved one is no longer at its path, a replaced one is another directory there
// (stat). Each check costs one fstat and one stat, cheap enough for every swath. A refusal is an
// IoError naming the output path and the directory: "<output path>: the directory <dir> was
// removed while the job ran".
//
// Immutable after open(); check() may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "lib/base/error.hpp"
#include "lib/base/unique_fd.hpp"

namespace zorvane {

class OutputDirectory {
 public:
  // Holds the directory of `output_path`; on failure the errno value open(2) gave.
  static std::expected<OutputDirectory, int> open(std::filesystem::path output_path);

  // Nothing while the output path's directory is the one held, else why not.
  std::expected<void, engine::RuntimeError> check() const;

  const std::filesystem::path& output_path() const { return output_path_; }
  const std::filesystem::path& directory() const { return directory_; }

 private:
  OutputDirectory(engine::UniqueFd fd, std::filesystem::path output_path,
                  std::filesystem::path directory, std::uint64_t device, std::uint64_t inode)
      : fd_(std::move(fd)),
        output_path_(std::move(output_path)),
        directory_(std::move(directory)),
        device_(device),
        inode_(inode) {}

  engine::RuntimeError refusal(std::string_view why) const;

  engine::UniqueFd fd_;
  std::filesystem::path output_path_;
  std::filesystem::path directory_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace zorvane
