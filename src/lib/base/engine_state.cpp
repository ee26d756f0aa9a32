/*
 * Renders a copied engine state as the JSON one client sees. state_json hands the viewer to
 * is_mine for the running, queued and last job alike, so one rule decides ownership, and the
 * answer carries the resulting flag instead of the owner. An absent part comes out as null, while
 * an empty queue stays an empty array. The rendering keeps no state and takes no lock.
 */
#include "lib/base/engine_state.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

namespace engine {
namespace {

using nlohmann::json;

// Without the emptiness check, clients that gave no id would all match each other: a viewer on
// connection 3 with id "" would own a job queued by connection 5 with id "".
bool is_mine(const JobOwner& owner, const StateViewer& viewer) {
  return owner.connection == viewer.connection ||
         (!viewer.client_id.empty() && owner.client_id == viewer.client_id);
}

json job_json(const JobFacts& job, const StateViewer& viewer) {
  return json{{"id", job.id},
              {"kind", job.kind},
              {"mine", is_mine(job.owner, viewer)},
              {"queued_at", job.queued_at}};
}

}  // namespace

// The limit applies before the marker is added, so a cut path is 4096 + 6 = 4102 bytes long.
std::string state_path(std::string_view path) {
  if (path.size() <= kMaxStatePathBytes) return std::string(path);
  return std::string(path.substr(0, kMaxStatePathBytes)) + " [cut]";
}

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  // Both parts come from the one reading above, so seconds and milliseconds agree; 7 ms is padded
  // to ".007".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", std::chrono::floor<std::chrono::seconds>(now),
                     millis);
}

json state_json(const EngineState& state, const StateViewer& viewer) {
  json image = nullptr;
  if (state.image) {
    image = state.image->info;
    image["path"] = state_path(state.image->path);
    image["loaded_at"] = state.image->loaded_at;
  }
  json thumbnail = nullptr;
  if (state.thumbnail_width) thumbnail = json{{"width", *state.thumbnail_width}};
  json running = nullptr;
  if (state.running) {
    const RunningJob& r = *state.running;
    running = job_json(r.job, viewer);
    running["image_path"] = state_path(r.image_path);
    // Anything but a string becomes null here.
    running["output_path"] =
        r.output_path.is_string() ? json(state_path(r.output_path.get<std::string>())) : json();
    running["parameters"] = r.parameters;
    running["started_at"] = r.started_at;
    running["progress"] = r.progress;
    running["stage"] = r.stage;
  }
  json queue = json::array();
  for (const JobFacts& job : state.queue) queue.push_back(job_json(job, viewer));
  json last = nullptr;
  if (state.last) {
    // Not built with job_json, because an ended job is shown without queued_at.
    last = json{{"id", state.last->job.id},
                {"kind", state.last->job.kind},
                {"mine", is_mine(state.last->job.owner, viewer)},
                {"status", state.last->status},
                {"finished_at", state.last->finished_at}};
  }
  return json{{"version", state.version},      {"started_at", state.started_at},
              {"image", std::move(image)},     {"thumbnail", std::move(thumbnail)},
              {"running", std::move(running)}, {"queue", std::move(queue)},
              {"last", std::move(last)},       {"history", state.history}};
}

}  // namespace engine
