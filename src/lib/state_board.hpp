// StateBoard: the daemon's state as clients see it (EngineState), kept up to date by the job
// queue, the engine worker and the progress relay, read by getState and published on the event
// channel as state notices for the `state` topic.
//
// Thread-safe: one mutex guards the state. Every change updates the state and puts its notice on
// the event channel under that mutex, so the notices leave in the order of the changes, and a
// change is published after everything that its producer sent before it. The mutex is a leaf:
// nothing else is locked or waited for while it is held (a channel send never waits).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/base/channel.hpp"
#include "lib/base/engine_state.hpp"
#include "lib/base/messages.hpp"

namespace engine {

// What a processing job's statistics add up to: its swath count and dots per ink.
struct JobTally {
  std::uint64_t swaths = 0;
  std::array<std::uint64_t, 4> dots{};
};

class StateBoard {
 public:
  explicit StateBoard(Sender<EngineEvent> events);

  // A copy of the whole state.
  EngineState snapshot() const;

  // A job joined the queue; `delivered` (optional) is called once its notice has reached every
  // state subscriber's connection queue.
  void queued(JobFacts job, std::function<void()> delivered = nullptr);
  // The worker took up job `id` (it leaves the queue).
  void started(const std::string& id, std::string image_path, nlohmann::json output_path,
               nlohmann::json parameters);
  // A progress step of the running job (a progress-only change).
  void progress(std::int32_t value, const std::string& stage);
  // The statistics of the running job ("image-stats"), added up.
  void statistics(const nlohmann::json& per_swath);
  // The tally of the running job so far.
  JobTally tally() const;
  // The running job ended with `status`; it becomes `last`.
  void ended(const std::string& status);
  // A queued job was dropped before it ran; it becomes `last` with status "cancelled".
  void dropped(const std::string& id);
  void image_loaded(nlohmann::json info, std::string path);
  void thumbnail_made(std::uint64_t width, std::string data_uri);
  // The kept thumbnail {"width", "thumbnail"}, or null.
  nlohmann::json thumbnail() const;
  void history_status(nlohmann::json status);
  // Sends the current state to subscription `id` alone (its first state).
  void publish_to(std::uint64_t subscription);

 private:
  // Puts the current state on the event channel; the caller holds the mutex.
  void publish_locked(bool progress_only, std::optional<std::uint64_t> subscription = {},
                      std::function<void()> delivered = nullptr);

  mutable std::mutex mutex_;
  EngineState state_;
  JobTally tally_;
  std::string thumbnail_uri_;
  Sender<EngineEvent> events_;
};

}  // namespace engine
