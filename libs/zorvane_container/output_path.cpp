#include "zorvane_container/output_path.hpp"

namespace zorvane {

std::optional<std::string> output_file_name(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

}  // namespace zorvane
