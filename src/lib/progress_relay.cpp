/*
 * Drains the progress channel in order, sending each step or statistics value as an event and then
 * recording it on the board, if there is one. Flush messages produce no event; they only signal
 * whoever waits on them.
 */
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

void run_progress_relay(Receiver<ProgressMessage> progress, Sender<EngineEvent> events,
                        std::shared_ptr<StateBoard> board) {
  while (auto message = progress.recv()) {
    if (auto* flush = std::get_if<ProgressFlush>(&*message)) {
      if (flush->done) flush->done->set_value();
      continue;
    }
    // Copied out before the message is moved into its event, because the board is updated after
    // the send, even when that send failed.
    std::optional<ProgressStep> step;
    if (auto* s = std::get_if<ProgressStep>(&*message)) step = *s;
    std::optional<nlohmann::json> stats;
    if (board) {
      if (auto* s = std::get_if<ProgressStatistics>(&*message)) stats = s->value;
    }
    if (!events.send(progress_event(std::move(*message)))) {
      log::warn(log::kEngineTarget, "Failed to send event notification");
    }
    if (board && step) board->progress(step->value, step->text);
    if (board && stats) board->statistics(*stats);
  }
}

}  // namespace engine
