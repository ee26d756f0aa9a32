/*
 * Splits an output path into file name and directory, builds a hidden temporary path beside it,
 * and asks the system whether a directory can be written and searched.
 */
#include "zorvane_container/output_path.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "zorvane_container/random_bytes.hpp"

namespace zorvane {

std::optional<std::string> output_file_name(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

std::filesystem::path output_directory(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path();
  return directory.empty() ? std::filesystem::path(".") : directory;
}

std::filesystem::path temporary_output_path(const std::filesystem::path& path) {
  std::array<std::byte, 8> random;
  fill_random(random);
  std::string hex;
  // Two digits per byte, zero-padded, so 8 bytes always give 16 digits: 0x0a becomes "0a".
  for (std::byte b : random) hex += fmt::format("{:02x}", static_cast<unsigned>(b));
  // Staying in the output's directory lets a later rename replace the target without crossing file
  // systems.
  return output_directory(path) / fmt::format(".{}.{}.tmp", path.filename().string(), hex);
}

std::expected<void, int> check_output_directory(const std::filesystem::path& directory) {
  if (::access(directory.c_str(), W_OK | X_OK) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace zorvane
