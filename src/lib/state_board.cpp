/*
 * Keeps one copy of the daemon's visible state and sends a snapshot of it with nearly every
 * change. A job moves from the queue list to running in started() and to last in ended();
 * dropped() takes it from the queue list straight to last. These changes finish in
 * publish_locked() under the mutex, whereas statistics() only adds to a tally that is read on
 * request.
 */
#include "lib/state_board.hpp"

#include <algorithm>

#include "lib/base/log.hpp"
#include "lib/base/version.hpp"

namespace engine {

StateBoard::StateBoard(Sender<EngineEvent> events) : events_(std::move(events)) {
  state_.version = kEngineVersion;
  state_.started_at = rfc3339_now();
}

EngineState StateBoard::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void StateBoard::queued(JobFacts job, std::function<void()> delivered) {
  std::lock_guard lock(mutex_);
  state_.queue.push_back(std::move(job));
  publish_locked(false, std::nullopt, std::move(delivered));
}

void StateBoard::started(const std::string& id, std::string image_path, nlohmann::json output_path,
                         nlohmann::json parameters) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(state_.queue.begin(), state_.queue.end(),
                         [&](const JobFacts& job) { return job.id == id; });
  RunningJob running;
  if (it != state_.queue.end()) {
    running.job = std::move(*it);
    state_.queue.erase(it);
  } else {
    // A job whose id is not on the list is still shown as running, with default facts apart from
    // the id.
    running.job.id = id;
  }
  running.image_path = std::move(image_path);
  running.output_path = std::move(output_path);
  running.parameters = std::move(parameters);
  running.started_at = rfc3339_now();
  state_.running = std::move(running);
  // Reset here and not in ended(), so a finished job's tally can be read until the next one
  // starts.
  tally_ = {};
  publish_locked(false);
}

void StateBoard::progress(std::int32_t value, const std::string& stage) {
  std::lock_guard lock(mutex_);
  if (!state_.running) return;
  state_.running->progress = value;
  state_.running->stage = stage;
  publish_locked(true);
}

void StateBoard::statistics(const nlohmann::json& per_swath) {
  std::lock_guard lock(mutex_);
  if (!per_swath.is_array()) return;
  for (const auto& swath : per_swath) {
    ++tally_.swaths;
    const auto counts = swath.find("ink_counts");
    if (counts == swath.end() || !counts->is_array()) continue;
    // Stops at four or at the array's end, whichever comes first: counts of [5, 0, 2] add to the
    // first three totals and leave the fourth alone.
    for (std::size_t ink = 0; ink < 4 && ink < counts->size(); ++ink) {
      tally_.dots[ink] += (*counts)[ink].get<std::uint64_t>();
    }
  }
}

JobTally StateBoard::tally() const {
  std::lock_guard lock(mutex_);
  return tally_;
}

void StateBoard::ended(const std::string& status) {
  std::lock_guard lock(mutex_);
  if (!state_.running) return;
  state_.last = EndedJob{std::move(state_.running->job), status, rfc3339_now()};
  state_.running.reset();
  publish_locked(false);
}

void StateBoard::dropped(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(state_.queue.begin(), state_.queue.end(),
                         [&](const JobFacts& job) { return job.id == id; });
  if (it == state_.queue.end()) return;
  state_.last = EndedJob{std::move(*it), "cancelled", rfc3339_now()};
  state_.queue.erase(it);
  publish_locked(false);
}

void StateBoard::image_loaded(nlohmann::json info, std::string path) {
  std::lock_guard lock(mutex_);
  state_.image = LoadedImageState{std::move(info), std::move(path), rfc3339_now()};
  // The kept thumbnail belongs to the previous image; with the width cleared, thumbnail() answers
  // null until a new one is made.
  state_.thumbnail_width.reset();
  thumbnail_uri_.clear();
  publish_locked(false);
}

void StateBoard::thumbnail_made(std::uint64_t width, std::string data_uri) {
  std::lock_guard lock(mutex_);
  state_.thumbnail_width = width;
  // Kept outside state_, so the notices, which copy state_, carry the width but not the image
  // data.
  thumbnail_uri_ = std::move(data_uri);
  publish_locked(false);
}

nlohmann::json StateBoard::thumbnail() const {
  std::lock_guard lock(mutex_);
  if (!state_.thumbnail_width) return nullptr;
  return nlohmann::json{{"thumbnail", thumbnail_uri_}, {"width", *state_.thumbnail_width}};
}

void StateBoard::history_status(nlohmann::json status) {
  std::lock_guard lock(mutex_);
  state_.history = std::move(status);
  publish_locked(false);
}

void StateBoard::publish_to(std::uint64_t subscription) {
  std::lock_guard lock(mutex_);
  publish_locked(false, subscription);
}

void StateBoard::publish_locked(bool progress_only, std::optional<std::uint64_t> subscription,
                                std::function<void()> delivered) {
  // The notice holds its own copy of the state, so later changes don't alter it. Sharing it keeps
  // `delivered` reachable after a failed send, where it runs with the mutex held and so must not
  // call the board.
  auto notice = std::make_shared<StateNotice>(
      StateNotice{state_, progress_only, subscription, std::move(delivered)});
  if (!events_.send(EngineEvent{{}, nullptr, notice})) {
    // Nobody listens: whoever waits for the delivery must not wait for nothing.
    if (notice->delivered) notice->delivered();
  }
}

}  // namespace engine
