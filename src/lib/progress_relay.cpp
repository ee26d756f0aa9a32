#include "lib/progress_relay.hpp"

#include "lib/base/log.hpp"

namespace engine {

EngineEvent progress_event(ProgressMessage message) {
  if (auto* step = std::get_if<ProgressStep>(&message)) {
    return {"image-processing",
            nlohmann::json{{"progress_int", step->value}, {"progress_msg", std::move(step->text)}}};
  }
  return {"image-stats", std::move(std::get<ProgressStatistics>(message).value)};
}

void run_progress_relay(Receiver<ProgressMessage> progress, Sender<EngineEvent> events) {
  while (auto message = progress.recv()) {
    if (!events.send(progress_event(std::move(*message)))) {
      log::warn(log::kEngineTarget, "Failed to send event notification");
    }
  }
}

}  // namespace engine
