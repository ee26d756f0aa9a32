/*
 * Keeps job records in a SQLite file through one thread, which runs queued tasks in order and
 * alone uses the connection db_ until it is joined. Opening and disabling queue their work and
 * wait for it, saving queues and returns, and reads hand their result to the caller's Answer.
 * While db_ is null, saves are dropped and reads answer with the reason. tasks_mutex_ guards the
 * queue and its counters; status_mutex_ guards only the reason, so asking for the status does not
 * wait behind a slow task.
 */
#include "lib/history/job_history.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/base/log.hpp"

namespace engine::history {
namespace {

using nlohmann::json;

// The order is a contract: record_json reads these by position from 0 and save_now binds them from
// 1, so dots_cyan is column 15 in the one and parameter 16 in the other.
constexpr const char* kColumns =
    "id, client, status, image_path, file_name, width, height, color_type, output_path, "
    "parameters, queued_at, started_at, finished_at, seconds, swaths, dots_cyan, dots_magenta, "
    "dots_yellow, dots_black, container_bytes, error, print_area";

// Each step brings a file of version i to version i + 1.
const std::vector<const char*> kMigrations = {
    "CREATE TABLE jobs ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, client TEXT, status TEXT,"
    " image_path TEXT, file_name TEXT, width INTEGER, height INTEGER, color_type TEXT,"
    " output_path TEXT, parameters TEXT, queued_at TEXT, started_at TEXT, finished_at TEXT,"
    " seconds REAL, swaths INTEGER, dots_cyan INTEGER, dots_magenta INTEGER, dots_yellow INTEGER,"
    " dots_black INTEGER, container_bytes INTEGER, error TEXT, print_area REAL);"
    "CREATE INDEX jobs_by_status ON jobs(status, seq);",
};

// A prepared statement, finalized when it goes.
class Statement {
 public:
  // A failed prepare leaves stmt_ null, which sqlite3_finalize accepts, so the destructor needs no
  // check.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Tells about the prepare only until the first step(), which overwrites rc_: a row gives
  // SQLITE_ROW, not SQLITE_OK.
  bool ok() const { return rc_ == SQLITE_OK; }
  int error_code() const { return rc_; }
  // The text describes the connection's most recent call, so read it before anything else uses the
  // connection.
  std::string error() const { return sqlite3_errmsg(db_); }

  void bind(int i, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once; bind_json passes a temporary string
    // that is gone before step() runs.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  void bind(int i, double value) { sqlite3_bind_double(stmt_, i, value); }
  void bind_null(int i) { sqlite3_bind_null(stmt_, i); }
  template <class T>
  void bind(int i, const std::optional<T>& value) {
    if (!value) return bind_null(i);
    // SQLite integers are signed 64-bit. Without the cast the call would be ambiguous between the
    // int64 and double overloads; a value above 2^63 - 1 would be stored as negative.
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      bind(i, static_cast<std::int64_t>(*value));
    } else {
      bind(i, *value);
    }
  }
  void bind_json(int i, const json& value) {
    if (value.is_null()) return bind_null(i);
    // Invalid UTF-8, possible in a path for example, is replaced instead of making dump() throw on
    // the history thread.
    bind(i, value.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }

  json column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt_, i);
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, i);
      case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
      default:
        return nullptr;
    }
  }
  json column_json(int i) const {
    json text = column(i);
    if (!text.is_string()) return nullptr;
    // With exceptions off, malformed text gives a discarded value instead of a throw.
    return json::parse(text.get<std::string>(), nullptr, false);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs one or several statements separated by semicolons, stopping at the first that fails, and
// ignores rows. The message is SQLite's allocation, so it is copied before sqlite3_free; when
// there is none, the code's general text stands in.
std::expected<void, std::pair<int, std::string>> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(std::pair{rc, std::move(text)});
}

bool is_not_a_database(int rc) {
  // Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::string utc_stamp() {
  return fmt::format("{:%Y%m%dT%H%M%SZ}",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The record in the order of kColumns, as the client sees it.
json record_json(const Statement& row) {
  json dots = nullptr;
  // save_now writes all four ink counts or none, so the first one being NULL stands for the whole
  // group.
  if (!row.column(15).is_null()) {
    dots = json{{"cyan", row.column(15)},
                {"magenta", row.column(16)},
                {"yellow", row.column(17)},
                {"black", row.column(18)}};
  }
  return json{{"id", row.column(0)},
              {"client", row.column(1)},
              {"status", row.column(2)},
              {"image_path", row.column(3)},
              {"file_name", row.column(4)},
              {"width", row.column(5)},
              {"height", row.column(6)},
              {"color_type", row.column(7)},
              {"output_path", row.column(8)},
              {"parameters", row.column_json(9)},
              {"queued_at", row.column(10)},
              {"started_at", row.column(11)},
              {"finished_at", row.column(12)},
              {"seconds", row.column(13)},
              {"swaths", row.column(14)},
              {"dots", std::move(dots)},
              {"container_bytes", row.column(19)},
              {"error", row.column_json(20)}};
}

}  // namespace

// The thread may enter run() before this constructor returns, so thread_ must be declared after
// every member that run() uses.
JobHistory::JobHistory() : thread_([this] { run(); }) {}

JobHistory::~JobHistory() {
  {
    std::lock_guard lock(tasks_mutex_);
    stopping_ = true;
  }
  tasks_changed_.notify_all();
  // run() leaves only once the queue is empty, so records already queued are still written. After
  // the join no other thread uses db_, and it can be closed from here.
  thread_.join();
  close_now();
}

void JobHistory::run() {
  std::unique_lock lock(tasks_mutex_);
  for (;;) {
    tasks_changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, with everything done
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    // Tasks run unlocked so that others can queue meanwhile, and because a queued read takes this
    // mutex itself to lower waiting_reads_.
    lock.unlock();
    task();
    lock.lock();
    busy_ = false;
    // Wakes flush(), which shares this condition variable with the thread's own wait. That sharing
    // is why notify_all is used throughout: notify_one could wake the wrong waiter.
    tasks_changed_.notify_all();
  }
}

void JobHistory::post(Task task) {
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  tasks_changed_.notify_all();
}

// Capturing by reference works because the caller stays blocked until the task is done. Never call
// it from a task: the history thread would wait for itself.
void JobHistory::run_and_wait(Task task) {
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void JobHistory::post_read(Task task, const Answer& answer) {
  {
    std::lock_guard lock(tasks_mutex_);
    // Bounds only the reads, since clients can ask for them at will; saves are queued without a
    // limit.
    if (waiting_reads_ < kMaxWaitingReads) {
      ++waiting_reads_;
      tasks_.push_back([this, task = std::move(task)] {
        {
          std::lock_guard counted(tasks_mutex_);
          // Lowered before the read runs, so the limit counts reads still in the queue and not the
          // one being answered.
          --waiting_reads_;
        }
        task();
      });
      tasks_changed_.notify_all();
      return;
    }
  }
  // Refused reads are answered on the calling thread, after the lock is released, so the answer
  // may itself use the history.
  answer(std::unexpected(std::string(kBusy)));
}

bool JobHistory::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(tasks_mutex_);
  // busy_ covers a task already taken off the queue but still running; an empty queue alone would
  // report its record as written too early. False means the limit passed first.
  return tasks_changed_.wait_for(lock, limit, [&] { return tasks_.empty() && !busy_; });
}

void JobHistory::close_now() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void JobHistory::set_reason(std::string reason) {
  std::lock_guard lock(status_mutex_);
  reason_ = std::move(reason);
}

void JobHistory::disable(std::string reason) {
  run_and_wait([&] {
    close_now();
    set_reason(std::move(reason));
  });
}

void JobHistory::open(const std::filesystem::path& directory) {
  run_and_wait([&] { open_now(directory); });
}

void JobHistory::open_now(const std::filesystem::path& directory) {
  close_now();
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  // Write and search permission are both needed, as SQLite creates its -wal and -shm files beside
  // the database.
  if (ec || ::access(directory.c_str(), W_OK | X_OK) != 0) {
    std::string reason = fmt::format("cannot write the directory {}: {}", directory.string(),
                                     ec ? ec.message() : std::generic_category().message(errno));
    log::warn(log::kEngineTarget, "Job history unavailable: {}", reason);
    set_reason(std::move(reason));
    return;
  }
  const std::filesystem::path file = directory / kFileName;
  auto opened = open_file(file);
  if (!opened && opened.error().starts_with("corrupt:")) {
    // The connection must be closed before the rename, or it would go on using the file under its
    // new name. The damaged file is set aside, not deleted, and a fresh one is tried once.
    close_now();
    const std::filesystem::path kept = file.string() + ".corrupt-" + utc_stamp();
    std::filesystem::rename(file, kept, ec);
    for (const char* suffix : {"-wal", "-shm"}) {
      // These belong to the damaged database and must not be taken for the journal of the new file
      // at the same path.
      std::filesystem::remove(file.string() + suffix, ec);
    }
    log::warn(log::kEngineTarget, "The job history {} was not a usable database ({}); kept as {}",
              file.string(), opened.error().substr(8), kept.string());
    opened = open_file(file);
  }
  if (!opened) {
    // sqlite3_open_v2 can hand back a connection even when it fails, and a later step may fail
    // too; closing resets db_ to null in each case.
    close_now();
    log::warn(log::kEngineTarget, "Job history unavailable: {}", opened.error());
    set_reason(std::move(opened.error()));
    return;
  }
  set_reason("");
  const int marked = [&] {
    // A record still 'running' when the file is opened comes from a run that never saved the job's
    // end.
    Statement mark(db_, "UPDATE jobs SET status = 'interrupted' WHERE status = 'running'");
    mark.step();
    return sqlite3_changes(db_);
  }();
  log::info(log::kEngineTarget, "Job history: {}{}", file.string(),
            marked > 0 ? fmt::format(" ({} interrupted jobs marked)", marked) : "");
}

std::expected<void, std::string> JobHistory::open_file(const std::filesystem::path& file) {
  const int rc =
      sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(fmt::format("cannot open {}: {}", file.string(), sqlite3_errstr(rc)));
  }
  // Waits up to 2000 ms for another connection's lock instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 2000);
  int version = 0;
  {
    // A new file reports version 0, so every migration runs on it. The block finalizes this
    // statement before the switch to WAL below, which SQLite refuses while another statement is
    // still reading.
    Statement read(db_, "PRAGMA user_version");
    if (!read.ok()) {
      if (is_not_a_database(read.error_code())) return std::unexpected("corrupt:" + read.error());
      return std::unexpected(read.error());
    }
    if (read.step() == SQLITE_ROW) version = static_cast<int>(read.column(0).get<std::int64_t>());
  }
  // Reading a page of the schema tells a damaged file from a good one.
  if (auto checked = exec(db_, "SELECT count(*) FROM sqlite_master"); !checked) {
    if (is_not_a_database(checked.error().first)) {
      return std::unexpected("corrupt:" + checked.error().second);
    }
    return std::unexpected(checked.error().second);
  }
  // Checked before anything is written, and reported without the "corrupt:" prefix, so a newer
  // daemon's file is left in place untouched.
  if (version > kSchemaVersion) {
    return std::unexpected(
        fmt::format("the file {} has schema version {}, newer than this daemon's {}", file.string(),
                    version, kSchemaVersion));
  }
  if (auto wal = exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"); !wal) {
    if (is_not_a_database(wal.error().first))
      return std::unexpected("corrupt:" + wal.error().second);
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), wal.error().second));
  }
  // Needs an entry in kMigrations for every version below kSchemaVersion. A file at version 0 runs
  // entry 0 and becomes version 1 in the same transaction, so a step that fails leaves both tables
  // and version as they were.
  for (int step = version; step < kSchemaVersion; ++step) {
    const std::string sql = fmt::format("BEGIN; {} PRAGMA user_version = {}; COMMIT;",
                                        kMigrations[static_cast<std::size_t>(step)], step + 1);
    if (auto migrated = exec(db_, sql.c_str()); !migrated) {
      // exec stops at the failing statement, before COMMIT, which would leave the transaction
      // open.
      exec(db_, "ROLLBACK");
      return std::unexpected(fmt::format("cannot bring {} to schema version {}: {}", file.string(),
                                         step + 1, migrated.error().second));
    }
  }
  return {};
}

json JobHistory::status() const {
  std::lock_guard lock(status_mutex_);
  // An empty reason is what marks the history as available, so a failure must always set a
  // non-empty one.
  if (reason_.empty()) return json{{"available", true}};
  return json{{"available", false}, {"reason", reason_}};
}

bool JobHistory::available() const {
  std::lock_guard lock(status_mutex_);
  return reason_.empty();
}

void JobHistory::save(JobRecord record) {
  post([this, record = std::move(record)] { save_now(record); });
}

void JobHistory::page(std::int64_t limit, std::optional<std::string> before,
                      std::optional<std::string> status, Answer answer) {
  // The task carries its own copy of answer, leaving the parameter intact for post_read to call
  // when it refuses.
  post_read([this, limit, before = std::move(before), status = std::move(status),
             answer] { answer(page_now(limit, before, status)); },
            answer);
}

void JobHistory::totals(Answer answer) {
  post_read([this, answer] { answer(totals_now()); }, answer);
}

bool JobHistory::save_now(const JobRecord& r) {
  if (!db_) return false;
  const auto started = std::chrono::steady_clock::now();
  // Saving an id again updates its row and keeps its seq, so a job holds its place in the pages
  // from its first save on. Every other column is overwritten, with NULL where the new record has
  // no value.
  const std::string sql = fmt::format(
      "INSERT INTO jobs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
      "?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22) ON CONFLICT(id) DO UPDATE SET client = ?2, "
      "status = ?3, image_path = ?4, file_name = ?5, width = ?6, height = ?7, color_type = ?8, "
      "output_path = ?9, parameters = ?10, queued_at = ?11, started_at = ?12, finished_at = ?13, "
      "seconds = ?14, swaths = ?15, dots_cyan = ?16, dots_magenta = ?17, dots_yellow = ?18, "
      "dots_black = ?19, container_bytes = ?20, error = ?21, print_area = ?22",
      kColumns);
  Statement insert(db_, sql.c_str());
  if (!insert.ok()) {
    log::warn(log::kEngineTarget, "Job record {} not written: {}", r.id, insert.error());
    return false;
  }
  insert.bind(1, r.id);
  insert.bind(2, r.client);
  insert.bind(3, r.status);
  insert.bind(4, r.image_path);
  insert.bind(5, r.file_name);
  insert.bind(6, r.width);
  insert.bind(7, r.height);
  insert.bind(8, r.color_type);
  insert.bind(9, r.output_path);
  insert.bind_json(10, r.parameters);
  insert.bind(11, r.queued_at);
  insert.bind(12, r.started_at);
  insert.bind(13, r.finished_at);
  insert.bind(14, r.seconds);
  insert.bind(15, r.swaths);
  for (int ink = 0; ink < 4; ++ink) {
    if (r.dots) {
      insert.bind(16 + ink, static_cast<std::int64_t>((*r.dots)[static_cast<std::size_t>(ink)]));
    } else {
      insert.bind_null(16 + ink);
    }
  }
  insert.bind(20, r.container_bytes);
  insert.bind_json(21, r.error);
  insert.bind(22, r.print_area);
  if (insert.step() != SQLITE_DONE) {
    log::warn(log::kEngineTarget, "Job record {} not written: {}", r.id, insert.error());
    return false;
  }
  // Only the newest records are kept.
  const std::string trim =
      fmt::format("DELETE FROM jobs WHERE seq <= (SELECT max(seq) FROM jobs) - {}", kMaxRecords);
  // The cut goes by seq, not by row count: with a limit of 100 and a newest seq of 250, rows up to
  // 150 go. A failure here is only logged, as the new record is already stored.
  if (auto trimmed = exec(db_, trim.c_str()); !trimmed) {
    log::warn(log::kEngineTarget, "Old job records not removed: {}", trimmed.error().second);
  }
  log::trace(log::kEngineTarget, "Job record {} ({}) written in {:.2f} ms", r.id, r.status,
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                 .count());
  return true;
}

std::expected<json, std::string> JobHistory::page_now(std::int64_t limit,
                                                      const std::optional<std::string>& before,
                                                      const std::optional<std::string>& status) {
  if (!db_) return std::unexpected(this->status().value("reason", ""));
  std::string sql = fmt::format("SELECT {} FROM jobs WHERE 1", kColumns);
  // The given record itself is excluded. An id no longer in the table gives -1, below any seq, so
  // the page is empty instead of starting again at the newest.
  if (before) sql += " AND seq < coalesce((SELECT seq FROM jobs WHERE id = ?1), -1)";
  // Numbered parameters keep their index when a condition is left out, so the limit is ?3 either
  // way.
  if (status) sql += " AND status = ?2";
  sql += " ORDER BY seq DESC LIMIT ?3";
  Statement query(db_, sql.c_str());
  if (!query.ok()) return std::unexpected(query.error());
  if (before) query.bind(1, *before);
  if (status) query.bind(2, *status);
  // One row beyond the page tells whether more follow: for a limit of 20, 21 are asked for, and
  // the 21st only sets `more`.
  query.bind(3, limit + 1);
  json jobs = json::array();
  bool more = false;
  int rc;
  while ((rc = query.step()) == SQLITE_ROW) {
    if (static_cast<std::int64_t>(jobs.size()) == limit) {
      more = true;
      break;
    }
    jobs.push_back(record_json(query));
  }
  // SQLITE_ROW is no error here: it is what rc holds when the loop stopped at the extra row.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(query.error());
  return json{{"jobs", std::move(jobs)}, {"more", more}};
}

std::expected<json, std::string> JobHistory::totals_now() {
  if (!db_) return std::unexpected(this->status().value("reason", ""));
  // Preset to 0 because GROUP BY returns no row for a status that no job has.
  json counts = {
      {"running", 0}, {"completed", 0}, {"cancelled", 0}, {"failed", 0}, {"interrupted", 0}};
  {
    Statement query(db_, "SELECT status, count(*) FROM jobs GROUP BY status");
    if (!query.ok()) return std::unexpected(query.error());
    while (query.step() == SQLITE_ROW) {
      const json status = query.column(0);
      if (status.is_string()) counts[status.get<std::string>()] = query.column(1);
    }
  }
  // total() gives 0.0 where sum() would give NULL, so with no completed job the figures are zeros.
  // Without GROUP BY there is one row even then, so anything else is an error.
  Statement sums(db_,
                 "SELECT count(*), total(dots_cyan), total(dots_magenta), total(dots_yellow), "
                 "total(dots_black), total(container_bytes), total(print_area), total(seconds) "
                 "FROM jobs WHERE status = 'completed'");
  if (!sums.ok() || sums.step() != SQLITE_ROW) return std::unexpected(sums.error());
  // total() returns a floating-point number; the counts go back to integers, exact up to 2^53.
  auto whole = [&](int i) { return static_cast<std::uint64_t>(sums.column(i).get<double>()); };
  return json{
      {"counts", std::move(counts)},
      {"completed",
       {{"jobs", sums.column(0)},
        {"dots",
         {{"cyan", whole(1)}, {"magenta", whole(2)}, {"yellow", whole(3)}, {"black", whole(4)}}},
        {"container_bytes", whole(5)},
        {"print_area", sums.column(6)},
        {"seconds", sums.column(7)}}}};
}

}  // namespace engine::history
