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
// Thread-safe: the database is only ever touched on the history's own thread, which takes the
// calls below in the order they were made. Writes never wait for the disk (a job pays nothing for
// its record); reads answer on the history's thread through a callback, so a long query holds up
// neither the engine worker nor a server thread. A read made after a write sees it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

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
  // A read's answer: the JSON, or why the history cannot be read.
  using Answer = std::function<void(std::expected<nlohmann::json, std::string>)>;
  // Reads waiting beyond this many are answered at once with kBusy.
  static constexpr std::size_t kMaxWaitingReads = 32;
  static constexpr const char* kBusy = "too many history requests waiting; try again";

  JobHistory();
  // Writes what is still queued, then stops the history's thread.
  ~JobHistory();
  JobHistory(const JobHistory&) = delete;
  JobHistory& operator=(const JobHistory&) = delete;

  // Opens (or makes) `directory`/history.sqlite3 and marks interrupted records; returns once done.
  void open(const std::filesystem::path& directory);
  // Leaves the history unavailable for `reason`.
  void disable(std::string reason);

  // {"available": true} or {"available": false, "reason": "…"}.
  nlohmann::json status() const;
  bool available() const;

  // Queues the record with `record.id` to be inserted or replaced; a record that cannot be
  // written (a full disk) is logged as a warning and fails nothing else.
  void save(JobRecord record);

  // Answers up to `limit` records, newest first, older than the record `before` when given, only
  // of `status` when given: {"jobs": [...], "more": bool}.
  void page(std::int64_t limit, std::optional<std::string> before,
            std::optional<std::string> status, Answer answer);
  // Answers the counts per status, and over completed jobs dots per ink, container bytes, print
  // area and processing seconds.
  void totals(Answer answer);

  // Waits (at most `limit`) until everything queued so far has been done; false on time-out.
  bool flush(std::chrono::milliseconds limit);

 private:
  using Task = std::function<void()>;
  void post(Task task);
  // Runs `task` on the history's thread and waits for it.
  void run_and_wait(Task task);
  // Queues a read unless kMaxWaitingReads are waiting already (then answers kBusy).
  void post_read(Task task, const Answer& answer);
  void run();

  // On the history's thread only.
  void open_now(const std::filesystem::path& directory);
  void close_now();
  void set_reason(std::string reason);
  bool save_now(const JobRecord& record);
  std::expected<nlohmann::json, std::string> page_now(std::int64_t limit,
                                                      const std::optional<std::string>& before,
                                                      const std::optional<std::string>& status);
  std::expected<nlohmann::json, std::string> totals_now();
  std::expected<void, std::string> open_file(const std::filesystem::path& file);

  sqlite3* db_ = nullptr;

  // The availability that status() reports, as the history's thread last left it.
  mutable std::mutex status_mutex_;
  std::string reason_ = "not opened";

  std::mutex tasks_mutex_;
  std::condition_variable tasks_changed_;
  std::deque<Task> tasks_;
  std::size_t waiting_reads_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace engine::history
