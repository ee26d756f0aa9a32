// JobHistory: the record of every print job, kept in an SQLite database file
// (history.sqlite3, WAL mode) so that it outlives the daemon.
//
// open() makes or opens the file: a file that is not a usable database is renamed beside itself
// (history.sqlite3.corrupt-<UTC time>) and a new one made; an older schema is migrated in place;
// a newer one, or a directory that cannot be written, leaves the history unavailable with the
// reason, and the daemon runs on without it. Opening marks every record still `running` as
// `interrupted` (their daemon was killed). A failed write (a full disk) fails only that record,
// with a warning. The newest kMaxRecords records are kept.
//
// Thread-safe: one mutex guards the one connection. The engine worker writes records; queries
// may come from any thread and hold the mutex for one statement's run.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct sqlite3;

namespace engine::history {

inline constexpr int kSchemaVersion = 1;
inline constexpr std::int64_t kMaxRecords = 100'000;
inline constexpr const char* kFileName = "history.sqlite3";

// One job's record. Unknown values stay null (nullopt or null JSON).
struct JobRecord {
  std::string id;
  std::string client;
  std::string status;  // running, completed, cancelled, failed, interrupted
  std::string image_path;
  std::string file_name;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::string color_type;
  std::string output_path;
  nlohmann::json parameters;
  std::string queued_at;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<double> seconds;
  std::optional<std::uint64_t> swaths;
  std::optional<std::array<std::uint64_t, 4>> dots;
  std::optional<std::uint64_t> container_bytes;
  nlohmann::json error;
  // Print area in square metres, counted in the totals of completed jobs.
  double print_area = 0;
};

class JobHistory {
 public:
  JobHistory() = default;
  ~JobHistory();
  JobHistory(const JobHistory&) = delete;
  JobHistory& operator=(const JobHistory&) = delete;

  // Opens (or makes) `directory`/history.sqlite3 and marks interrupted records.
  void open(const std::filesystem::path& directory);
  // Leaves the history unavailable for `reason`.
  void disable(std::string reason);

  // {"available": true} or {"available": false, "reason": "…"}.
  nlohmann::json status() const;
  bool available() const;

  // Inserts or replaces the record with `record.id`; false (with a warning) when it could not
  // be written.
  bool save(const JobRecord& record);

  // Up to `limit` records, newest first, older than the record `before` when given, only of
  // `status` when given: {"jobs": [...], "more": bool}. An error text when unavailable.
  std::expected<nlohmann::json, std::string> page(std::int64_t limit,
                                                  const std::optional<std::string>& before,
                                                  const std::optional<std::string>& status) const;
  // Counts per status, and over completed jobs dots per ink, container bytes, print area and
  // processing seconds.
  std::expected<nlohmann::json, std::string> totals() const;

 private:
  void close_locked();
  std::expected<void, std::string> open_file_locked(const std::filesystem::path& file);

  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string reason_ = "not opened";
};

}  // namespace engine::history
