// The output path's rules, shared by the container writer, the job metadata and the checks made
// before a job: which paths name a file, and how the container reaches its path. The container
// is made as a new file in the output's directory (unnamed, or under a hidden temporary name
// beside the path) and then renamed over the path, so what a job needs is a directory it may
// create files in, not write access to a file already at the path.
//
// Pure functions over paths and the file system, callable from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane {

// The last component of `path` when it names a file: std::nullopt for an empty path, a path
// ending in '/', and a last component "." or "..".
std::optional<std::string> output_file_name(const std::filesystem::path& path);

// The directory the container for `path` is made in: its parent, "." when it has none.
std::filesystem::path output_directory(const std::filesystem::path& path);

// A hidden name in the output directory that no other writer picks, for the new file before it
// is renamed over `path`: ".<name>.<16 random hex digits>.tmp".
std::filesystem::path temporary_output_path(const std::filesystem::path& path);

// Whether this process may make the container's new file in `directory` and rename it over the
// output path (write and search permission); on refusal the errno access(2) gave.
std::expected<void, int> check_output_directory(const std::filesystem::path& directory);

}  // namespace zorvane
