// Where the job history lives: ENGINE_STATE_DIR when set ("none" turns the history off),
// else $XDG_STATE_HOME/engine, else ~/.local/state/engine. A pure function of the environment;
// safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace engine::history {

// The directory of the history file, or the reason there is none.
std::expected<std::filesystem::path, std::string> history_directory();

}  // namespace engine::history
