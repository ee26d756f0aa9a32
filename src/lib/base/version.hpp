// The daemon's version: the result of getVersion, the start-up log line and the engine version
// recorded in every job's metadata.
#pragma once

namespace engine {

inline constexpr const char* kEngineVersion = "0.6.5";

}  // namespace engine
