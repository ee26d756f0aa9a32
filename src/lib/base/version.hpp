// The daemon's version: the result of getVersion, the start-up log line and the engine version
// recorded in every job's metadata. Its one source is the project version in CMakeLists.txt,
// which the build hands to every user of engine_base as ENGINE_VERSION.
#pragma once

namespace engine {

inline constexpr const char* kEngineVersion = ENGINE_VERSION;

}  // namespace engine
