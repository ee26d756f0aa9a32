/*
 * Creates a uniquely named directory under the system's temporary directory and deletes it with
 * its contents when its owner is destroyed or assigned over.
 */
#include "tintra3/scratch_directory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "lib/base/error.hpp"

namespace engine::tintra3 {

std::expected<ScratchDirectory, std::string> ScratchDirectory::create() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(os_error_text(error.value()));
  // mkdtemp picks a name that did not exist and creates the directory with mode 0700.
  std::string name = (base / "engine-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(os_error_text(errno));
  return ScratchDirectory(std::filesystem::path(std::move(name)));
}

// Emptying the other path leaves one owner, since remove() does nothing for an empty path.
ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ScratchDirectory& ScratchDirectory::operator=(ScratchDirectory&& other) noexcept {
  if (this != &other) {
    // Must come before path_ is overwritten, or the old directory would stay on disk.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchDirectory::~ScratchDirectory() { remove(); }

void ScratchDirectory::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload reports a failed deletion without throwing, which would terminate the
  // program here.
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace engine::tintra3
