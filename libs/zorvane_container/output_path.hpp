// The file-name part of an output path, shared by the container writer and the job metadata.
//
// Pure functions, callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane {

// The last component of `path` when it names a file: std::nullopt for an empty path, a path
// ending in '/', and a last component "." or "..".
std::optional<std::string> output_file_name(const std::filesystem::path& path);

}  // namespace zorvane
