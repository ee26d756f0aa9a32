/*
 * Decides whether a job may start, by testing its output path and then the disks it will fill. The
 * path checks run first, so the directory is known to exist when its free space is read, and the
 * first failure ends the run with its own message. Sizes come from the job's head files, and
 * device numbers tell whether scratch files and container compete for the same disk. Nothing is
 * reserved: the free space is a reading of one moment, and only the output's directory stays held
 * afterwards.
 */
#include "velmora/preflight.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "lib/base/print_constants.hpp"
#include "lib/base/saturating.hpp"
#include "zorvane_container/container_writer.hpp"
#include "zorvane_container/output_path.hpp"

namespace engine::velmora {
namespace {

RuntimeError refused(const std::filesystem::path& path, const std::string& why) {
  return RuntimeError::io_error(fmt::format("{}: {}", path.string(), why));
}

// What kind of file other than a regular one `mode` describes.
const char* not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory, not a file";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

// Device and inode together name a file, since inode numbers repeat across file systems.
FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}

// The output's directory, held from here to the job's end, once the output path passes.
std::expected<zorvane::OutputDirectory, RuntimeError> check_output_path(
    const std::filesystem::path& output, const std::filesystem::path& directory,
    std::optional<FileIdentity> loaded_image) {
  // This test needs only the path's text, so it comes before the file system is asked about
  // anything.
  if (!zorvane::output_file_name(output)) return std::unexpected(refused(output, "names no file"));

  struct stat dir_status {};
  if (::stat(directory.c_str(), &dir_status) != 0) {
    // A missing directory gets its own wording; every other failure, such as a denied search
    // permission, is reported with the system's text.
    if (errno == ENOENT) {
      return std::unexpected(
          refused(output, fmt::format("the directory {} does not exist", directory.string())));
    }
    return std::unexpected(refused(output, fmt::format("cannot use the directory {}: {}",
                                                       directory.string(), os_error_text(errno))));
  }
  if (!S_ISDIR(dir_status.st_mode)) {
    return std::unexpected(
        refused(output, fmt::format("{} is not a directory", directory.string())));
  }
  // The stat above shows only that the directory exists; whether the container can be created and
  // renamed there is the container library's answer.
  if (auto usable = zorvane::check_output_directory(directory); !usable) {
    return std::unexpected(
        refused(output, fmt::format("cannot write in the directory {}: {}", directory.string(),
                                    os_error_text(usable.error()))));
  }

  struct stat status {};
  // stat follows links, so a link is judged by the file it leads to.
  if (::stat(output.c_str(), &status) != 0) {
    // ENOENT: nothing there yet (or a dangling link, which is replaced).
    if (errno != ENOENT) return std::unexpected(refused(output, os_error_text(errno)));
  } else {
    if (!S_ISREG(status.st_mode))
      return std::unexpected(refused(output, not_regular(status.st_mode)));
    // Comparing identities instead of path texts also catches a hard link or symbolic link to the
    // image. Without a loaded identity this check is skipped.
    if (loaded_image && identity_of(status) == *loaded_image) {
      return std::unexpected(
          refused(output, "is the loaded image's file; the container would replace the image"));
    }
  }
  // Opened last, so a path refused by the checks above never gets a held directory.
  auto held = zorvane::OutputDirectory::open(output);
  if (!held) {
    return std::unexpected(
        refused(output, fmt::format("cannot use the directory {}: {}", directory.string(),
                                    os_error_text(held.error()))));
  }
  return std::move(*held);
}

// The free bytes of the file system under a directory, with its device number, by which
// check_space sees whether two directories share one disk.
struct FreeSpace {
  std::uint64_t available = 0;
  std::uint64_t device = 0;
};

std::expected<FreeSpace, RuntimeError> free_space(const std::filesystem::path& directory) {
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(directory, error);
  if (error) return std::unexpected(refused(directory, os_error_text(error.value())));
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) {
    return std::unexpected(refused(directory, os_error_text(errno)));
  }
  // `available` is what an unprivileged process may use, which can be less than all the free
  // blocks.
  return FreeSpace{space.available, static_cast<std::uint64_t>(status.st_dev)};
}

std::expected<void, RuntimeError> check_space(const SpaceNeeds& needs,
                                              const std::filesystem::path& output_directory,
                                              const std::filesystem::path& scratch_base) {
  auto scratch = free_space(scratch_base);
  if (!scratch) return std::unexpected(scratch.error());
  auto target = free_space(output_directory);
  if (!target) return std::unexpected(target.error());

  auto too_little = [](const std::filesystem::path& where, const char* what, std::uint64_t needed,
                       std::uint64_t available) {
    return refused(where, fmt::format("the job needs at least {} bytes for {}, only {} are free",
                                      needed, what, available));
  };
  // The container is written while the scratch files still exist.
  if (scratch->device == target->device) {
    // On one disk the two needs must fit together: 6 GB of scratch and 6 GB of container are
    // refused with 10 GB free, though either alone would fit. The saturating sum keeps a huge
    // total from wrapping round to a small one that would pass.
    const std::uint64_t needed = saturating_add(needs.scratch, needs.output);
    // A need exactly equal to the free space passes, here and in the separate checks below.
    if (needed > scratch->available) {
      return std::unexpected(too_little(output_directory, "its scratch files and the container",
                                        needed, scratch->available));
    }
    return {};
  }
  // On different devices each need is held against its own disk, and a scratch shortage is
  // reported first.
  if (needs.scratch > scratch->available) {
    return std::unexpected(
        too_little(scratch_base, "its scratch files", needs.scratch, scratch->available));
  }
  if (needs.output > target->available) {
    return std::unexpected(
        too_little(output_directory, "the container", needs.output, target->available));
  }
  return {};
}

}  // namespace

std::optional<FileIdentity> FileIdentity::of(const std::filesystem::path& path) {
  struct stat status {};
  // Any stat failure gives nothing, not just a missing file; preflight then has no image to
  // compare with the output.
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return identity_of(status);
}

SpaceNeeds space_needs(const Job& job) {
  // The four head files' frames, made in the scratch directory and copied into the container.
  std::array<std::uint64_t, kInkCount> head_files;
  // All four inks count with the same head file size, whatever their dots.
  head_files.fill(job.head_file_bytes());
  const std::uint64_t frames = zorvane::ContainerWriter::least_frame_bytes(head_files);
  return SpaceNeeds{.scratch = frames, .output = frames};
}

std::expected<zorvane::OutputDirectory, EngineError> preflight(
    const Job& job, std::optional<FileIdentity> loaded_image,
    const std::filesystem::path& scratch_base) {
  const std::filesystem::path output(job.output_path());
  const std::filesystem::path directory = zorvane::output_directory(output);
  auto held = check_output_path(output, directory, loaded_image);
  if (!held) return std::unexpected(held.error());
  if (auto checked = check_space(space_needs(job), directory, scratch_base); !checked) {
    return std::unexpected(checked.error());
  }
  // The held directory is moved out, so the caller becomes its owner.
  return std::move(*held);
}

}  // namespace engine::velmora
