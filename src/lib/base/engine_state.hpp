// EngineState: the whole of what the daemon is doing at one moment (the loaded image, the kept
// thumbnail, the running job, the queue, the job that ended last, whether the job history can be
// used), as clients see it in getState and in the `state` topic's notifications. A plain value:
// copied out of the state board under its lock and rendered for one viewer afterwards, so it
// is safe to use from any thread that holds a copy.
//
// Which jobs are "mine" depends on who looks: a job is the viewer's when the viewer's connection
// queued it or when both carry the same non-empty client id. state_json renders the state for one
// viewer; the members of every object appear in byte order of their names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Who asked for a job: its connection, the client id it gave (may be empty) and the name that
// records carry (the client's name, or "connection N").
struct JobOwner {
  std::uint64_t connection = 0;
  std::string client_id;
  std::string client;
};

// A job as the queue shows it. `kind` is "load", "thumbnail" or "process".
struct JobFacts {
  std::string id;
  std::string kind;
  JobOwner owner;
  std::string queued_at;  // RFC 3339 UTC
};

struct RunningJob {
  JobFacts job;
  std::string image_path;
  nlohmann::json output_path;  // null for loads and thumbnails
  nlohmann::json parameters;   // null for loads and thumbnails
  std::string started_at;
  nlohmann::json progress;  // the last percentage reported, or null
  nlohmann::json stage;     // the last stage label reported, or null
};

struct EndedJob {
  JobFacts job;
  std::string status;  // "completed", "cancelled" or "failed"
  std::string finished_at;
};

struct LoadedImageState {
  nlohmann::json info;  // the "image-loaded" object
  std::string path;     // as the client gave it
  std::string loaded_at;
};

struct EngineState {
  std::string version;
  std::string started_at;
  std::optional<LoadedImageState> image;
  std::optional<std::uint64_t> thumbnail_width;
  std::optional<RunningJob> running;
  std::vector<JobFacts> queue;
  std::optional<EndedJob> last;
  nlohmann::json history = {{"available", false}, {"reason", "not opened yet"}};
};

struct StateViewer {
  std::uint64_t connection = 0;
  std::string client_id;
};

// One state change on its way to the `state` topic's subscribers, in the one order of the
// notifier. `progress_only` changes may be coalesced (the newest is always sent); `subscription`
// set sends it to that one subscriber only (the first state of a new subscription); `delivered`,
// when set, is called once, on the notifier's thread, right after the notifier has handed the
// state to every connection queue (or found no one to hand it to).
struct StateNotice {
  EngineState state;
  bool progress_only = false;
  std::optional<std::uint64_t> subscription;
  std::function<void()> delivered;
};

// Paths longer than this are cut in the state, which says so.
inline constexpr std::size_t kMaxStatePathBytes = 4096;

// `path` as the state shows it: cut to kMaxStatePathBytes with " [cut]" after it when longer.
std::string state_path(std::string_view path);

// The current time as RFC 3339 UTC text with milliseconds ("2026-12-16T02:48:12.123Z").
std::string rfc3339_now();

// `state` as `viewer` sees it: the getState answer.
nlohmann::json state_json(const EngineState& state, const StateViewer& viewer);

}  // namespace engine
