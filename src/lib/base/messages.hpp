// The values that travel on the daemon's long-lived channels:
// EngineMessage (server -> engine worker), EngineEvent (engine side -> event notifier) and
// ProgressMessage (processing pipeline -> progress relay). Plain values, moved through channels.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "lib/base/engine_state.hpp"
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
  // The job's id, given when it is queued; metadata.json carries it as its `uuid`. Empty when
  // the job was made without a queue (a new random id is then used).
  std::string job_id;
};

using EngineMessage = std::variant<LoadImage, GenerateThumbnail, ProcessImage>;

// One notification for every subscriber: one of the nine event names and its data. When
// `state` is set the value is a state change for the `state` topic instead, and the two event
// members are unused: both topics leave through one channel, so they keep one order.
struct EngineEvent {
  std::string event_type;
  nlohmann::json event_data;
  std::shared_ptr<const StateNotice> state = nullptr;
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
// ... or a mark that the engine worker sends after a job: the relay fulfils it once every
// message before it has become an event, so nothing of the job is still on its way.
struct ProgressFlush {
  std::shared_ptr<std::promise<void>> done;
};
using ProgressMessage = std::variant<ProgressStep, ProgressStatistics, ProgressFlush>;

}  // namespace engine
