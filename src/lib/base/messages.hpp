// The values that travel on the daemon's long-lived channels:
// EngineMessage (server -> engine worker), EngineEvent (engine side -> event notifier) and
// ProgressMessage (processing pipeline -> progress relay). Plain values, moved through channels.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "lib/base/processing_parameters.hpp"

namespace engine {

struct LoadImage {
  std::string image_path;
};

struct GenerateThumbnail {
  std::uint64_t thumbnail_width = 0;
};

struct ProcessImage {
  std::string image_path;
  std::string output_path;
  ProcessingParameters parameters;
};

using EngineMessage = std::variant<LoadImage, GenerateThumbnail, ProcessImage>;

// One notification for every subscriber: one of the nine event names and its data.
struct EngineEvent {
  std::string event_type;
  nlohmann::json event_data;
};

// A processing job's progress step ("image-processing") ...
struct ProgressStep {
  std::int32_t value = 0;
  std::string text;
};
// ... or its per-swath statistics ("image-stats").
struct ProgressStatistics {
  nlohmann::json value;
};
using ProgressMessage = std::variant<ProgressStep, ProgressStatistics>;

}  // namespace engine
