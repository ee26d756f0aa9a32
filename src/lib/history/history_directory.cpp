/*
 * Picks the job history's directory from the first of three environment variables that is set and
 * not empty, or gives the reason there is none; nothing is created or checked on disk here.
 */
#include "lib/history/history_directory.hpp"

#include <cstdlib>
#include <string_view>

namespace engine::history {

std::expected<std::filesystem::path, std::string> history_directory() {
  // Unset and empty read alike, so an empty ENGINE_STATE_DIR falls through to XDG_STATE_HOME.
  auto env = [](const char* name) -> std::string_view {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  if (const std::string_view dir = env("ENGINE_STATE_DIR"); !dir.empty()) {
    if (dir == "none") return std::unexpected("turned off (ENGINE_STATE_DIR=none)");
    return std::filesystem::path(dir);
  }
  if (const std::string_view state = env("XDG_STATE_HOME"); !state.empty()) {
    return std::filesystem::path(state) / "engine";
  }
  if (const std::string_view home = env("HOME"); !home.empty()) {
    return std::filesystem::path(home) / ".local" / "state" / "engine";
  }
  return std::unexpected(
      "no directory for it: neither ENGINE_STATE_DIR, XDG_STATE_HOME nor HOME is set");
}

}  // namespace engine::history
