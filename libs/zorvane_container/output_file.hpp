// OutputFile: a new file that appears at its path only once it is complete.
//
// create() opens an unnamed file (O_TMPFILE) in the directory of the target path, or, where the
// file system has no unnamed files, a hidden temporary file with a random name beside it. The
// caller writes the whole content and then calls commit(), which flushes the data to disk and
// puts the file at the target path in one step, replacing any file there. A file that is dropped
// without commit() disappears, so a failed or interrupted writer never leaves a partial file at
// the target and never damages a file already there (a process killed mid-write leaves nothing
// named with unnamed files, and at most the hidden temporary without them). The new file gets
// the permissions of any new file, 0666 minus the umask. Every failure is an IoError that names
// the target path and the step that failed: "<target>: cannot write: <the system's text>"
// (cannot create, cannot write, cannot flush to disk, cannot close, cannot put in place).
//
// One OutputFile belongs to one thread at a time; distinct objects are independent.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>

#include "lib/base/error.hpp"
#include "lib/base/unique_fd.hpp"

namespace zorvane {

class OutputFile {
 public:
  // With `allow_unnamed` false the named temporary is used even where unnamed files exist.
  static std::expected<OutputFile, engine::RuntimeError> create(std::filesystem::path target,
                                                                bool allow_unnamed = true);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes` at the current end of the file.
  std::expected<void, engine::RuntimeError> write(std::span<const std::byte> bytes);
  // Flushes the file to disk and puts it at the target path. After a failure the file is gone
  // as if never created. Call at most once.
  std::expected<void, engine::RuntimeError> commit();

  // True when the file has no name until commit() (O_TMPFILE).
  bool unnamed() const { return temp_path_.empty(); }

 private:
  OutputFile(engine::UniqueFd fd, std::filesystem::path target, std::filesystem::path temp_path)
      : fd_(std::move(fd)), target_(std::move(target)), temp_path_(std::move(temp_path)) {}

  std::expected<void, engine::RuntimeError> link_unnamed();

  engine::UniqueFd fd_;
  std::filesystem::path target_;
  std::filesystem::path temp_path_;  // empty for an unnamed file
  bool committed_ = false;
};

}  // namespace zorvane
