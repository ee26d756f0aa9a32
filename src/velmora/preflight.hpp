// Preflight: the checks a processing job passes before any work is done for it, so that a job
// that cannot end well is refused within a second instead of after all its work.
//
// The output path must name a regular file or nothing, in an existing directory where the
// container library can make the container and rename it over the path (zorvane's output-path
// rules), and not the loaded image's own file (the container would replace the image). Then the
// least the job must write is checked against the free space: the four head files' frames in
// the scratch directory (the head files themselves are compressed as they are made and never
// written there), and the frames again in the container. A frame is counted at the least the
// container library says it can take (ContainerWriter::least_frame_bytes), so the estimate is a
// lower bound and a job that the disks can hold is never refused. Every refusal is an IoError
// whose text starts with the path it is about. A job that passes gets the output's directory
// held open (zorvane::OutputDirectory), for the job to check that it is still there as it runs.
//
// Functions over the file system; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "lib/base/error.hpp"
#include "velmora/job.hpp"
#include "zorvane_container/output_directory.hpp"

namespace engine::velmora {

// Which file a path leads to (symbolic links followed), to recognise a file under another name.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // The identity of the file at `path`, or nothing when it cannot be read.
  static std::optional<FileIdentity> of(const std::filesystem::path& path);
  bool operator==(const FileIdentity&) const = default;
};

// The least a job writes, in bytes.
struct SpaceNeeds {
  std::uint64_t scratch = 0;  // the head files' frames in the scratch directory
  std::uint64_t output = 0;   // the container at the output path
};
SpaceNeeds space_needs(const Job& job);

// Checks the job's output path and the free space of `scratch_base` (where the job's scratch
// directory will be made) and of the output's directory, which it returns held. `loaded_image`
// is the file the loaded image came from.
std::expected<zorvane::OutputDirectory, EngineError> preflight(
    const Job& job, std::optional<FileIdentity> loaded_image,
    const std::filesystem::path& scratch_base);

}  // namespace engine::velmora
