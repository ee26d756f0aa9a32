// engine-client: drives the running daemon from the command line (see usage_text()).
//
// Every command connects, and all but `version` subscribe to the event topic before they send
// their request, so that no event of their job is missed; the job's outcome is read from the
// events that follow. Another client's jobs interleave with ours in the event stream: loads
// are matched by file name, and a load that another client queues between our load and our
// processing is reported, because the daemon then processes that client's image.
//
// Waiting is never silent: events are awaited in short slices, so that a spinner or the
// progress bar keeps time, a request that has not started after a while says so, and Ctrl-C
// asks the daemon to cancel the job (cancelProcessing) and waits for it to stop.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine_client/client_options.hpp"
#include "engine_client/error_sentences.hpp"
#include "engine_client/event_text.hpp"
#include "engine_client/rpc_client.hpp"

namespace {

using namespace engine::client;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long events are awaited before the display is refreshed and Ctrl-C is looked at.
constexpr std::chrono::milliseconds kSlice{200};
// How often a spinner or bar is redrawn while events stream in.
constexpr std::chrono::milliseconds kRedraw{100};
// How long a request may go without its job starting before the client says so, once.
constexpr std::chrono::seconds kQuietNotice{5};

// Ctrl-C presses. The first asks for a cancel, which the waiting loop sends; the second quits
// from the handler itself, since the loop may be waiting on the daemon.
std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);
constexpr char kQuitText[] =
    "\nengine-client: quitting without waiting; the daemon goes on with the job and still "
    "writes its output\n";

extern "C" void on_interrupt(int) {
  if (g_interrupts.fetch_add(1) >= 1) {
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kQuitText, sizeof kQuitText - 1);
    ::_exit(kExitFailure);
  }
}

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "engine-client: %s\n", message.c_str());
  return kExitFailure;
}

void note(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "engine-client: %s\n", message.c_str());
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

class Session {
 public:
  Session(RpcClient& client, bool json)
      : client_(client), json_(json), terminal_(!json && ::isatty(STDOUT_FILENO) == 1) {}

  bool terminal() const { return terminal_; }

  // A request was sent: its job has not started yet.
  void request_sent() {
    sent_at_ = Clock::now();
    started_ = false;
    quiet_noted_ = false;
  }
  // The request's job has started (the daemon took it up).
  void job_started() { started_ = true; }

  // Shown every slice while waiting (a spinner, the progress bar); it writes a line that
  // overwrites itself, which end_line() finishes.
  void on_tick(std::function<std::string()> line) { tick_ = std::move(line); }
  void end_line() {
    if (line_shown_) print("\n");
    line_shown_ = false;
  }

  // The next event, echoed in --json mode. Meanwhile keeps the display, notes a long wait
  // before the job starts, and sends the cancel request after a Ctrl-C.
  std::expected<Event, std::string> next() {
    for (;;) {
      if (g_interrupts.load() > 0 && !cancel_sent_) cancel();
      // Other clients' events may stream in meanwhile; what counts is that ours has not begun.
      if (!started_ && !quiet_noted_ && Clock::now() - sent_at_ >= kQuietNotice) {
        quiet_noted_ = true;
        end_line();
        note("still waiting: the daemon may be busy with another client's job");
      }
      // Redrawn here, after the caller has taken in the last event, and at most every kRedraw.
      if (terminal_ && tick_ && Clock::now() - drawn_at_ >= kRedraw) {
        drawn_at_ = Clock::now();
        print(tick_());
        std::fflush(stdout);
        line_shown_ = true;
      }
      auto event = client_.next_event_for(kSlice);
      if (!event) {
        end_line();
        return std::unexpected(event.error().to_string());
      }
      if (*event) {
        if (json_ && (*event)->type != "state") {
          print((*event)->raw.dump() + "\n");
          std::fflush(stdout);
        }
        return std::move(**event);
      }
    }
  }

  std::expected<void, std::string> call(std::string_view method, const nlohmann::json& params) {
    auto reply = client_.call(method, params);
    if (!reply) {
      return std::unexpected(
          fmt::format("the daemon refused {}: {}", method, reply.error().to_string()));
    }
    request_sent();
    return {};
  }

  // Loads `image` and waits for its outcome: the image's facts, or the error's sentence.
  std::expected<nlohmann::json, std::string> load(const std::string& image) {
    if (!json_) print(fmt::format("loading {}\n", image));
    if (auto sent = call("loadImage", {{"image_path", image}}); !sent) {
      return std::unexpected(sent.error());
    }
    const std::string name = fs::path(image).filename().string();
    bool loading_seen = false;
    for (;;) {
      auto event = next();
      if (!event) return std::unexpected(event.error());
      if (event->type == "image-loading") {
        loading_seen = true;
        job_started();
      }
      if (event->type == "image-loaded" && event->data.is_object() &&
          event->data.value("file_name", std::string()) == name) {
        return event->data;
      }
      if (event->type == "image-load-error" && (loading_seen || cancel_sent_)) {
        return std::unexpected(error_sentence(event->data, image));
      }
    }
  }

 private:
  // Asks the daemon to stop this connection's jobs. The stopped job's error event, which
  // says Cancelled, ends the wait as any error does.
  void cancel() {
    cancel_sent_ = true;
    end_line();
    note("cancelling: asking the daemon to stop the job (Ctrl-C again quits at once)");
    auto reply = client_.call("cancelProcessing");
    if (!reply) {
      note("the daemon did not take the cancel request: " + reply.error().to_string() +
           "; waiting for the job's outcome");
    } else if (*reply != true) {
      note("the daemon had no job of this client to stop; waiting for the job's outcome");
    }
  }

  RpcClient& client_;
  bool json_;
  bool terminal_;
  Clock::time_point sent_at_ = Clock::now();
  bool started_ = false;
  bool quiet_noted_ = false;
  bool cancel_sent_ = false;
  bool line_shown_ = false;
  Clock::time_point drawn_at_;
  std::function<std::string()> tick_;
};

int run_version(RpcClient& client, bool json) {
  auto version = client.call("getVersion");
  if (!version) return fail(version.error().to_string());
  print(json ? version->dump() + "\n"
             : (version->is_string() ? version->get<std::string>() : version->dump()) + "\n");
  return kExitSuccess;
}

int run_load(Session& session, const LoadCommand& command, bool json) {
  auto facts = session.load(absolute(command.image));
  if (!facts) return fail(facts.error());
  if (!json) print(image_facts_text(*facts));
  return kExitSuccess;
}

int run_thumbnail(Session& session, const ThumbnailCommand& command, bool json) {
  if (auto sent = session.call("generateThumbnail", {{"thumbnail_width", command.width}}); !sent) {
    return fail(sent.error());
  }
  Clock::time_point started = Clock::now();
  std::string_view doing = "waiting for the daemon";
  session.on_tick([&] { return spinner_line(doing, seconds_since(started)); });
  for (;;) {
    auto event = session.next();
    if (!event) return fail(event.error());
    if (event->type == "thumbnail-processing") {
      started = Clock::now();
      doing = "making the thumbnail";
      session.job_started();
    }
    if (event->type == "thumbnail-error") {
      session.end_line();
      return fail(error_sentence(event->data, command.out));
    }
    if (event->type != "thumbnail-done") continue;
    session.end_line();
    const auto uri = event->data.is_object() ? event->data.find("thumbnail") : event->data.end();
    if (uri == event->data.end() || !uri->is_string()) {
      return fail("the thumbnail event carries no thumbnail");
    }
    auto bytes = decode_avif_data_uri(uri->get_ref<const std::string&>());
    if (!bytes) return fail("the thumbnail is not a valid data URI: " + bytes.error());
    std::ofstream out(command.out, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) return fail(fmt::format("cannot write {}: {}", command.out, std::strerror(errno)));
    if (!json) {
      print(fmt::format("thumbnail {} pixels wide: {} ({} bytes of AVIF, {})\n", command.width,
                        command.out, bytes->size(), duration_text(seconds_since(started))));
    }
    return kExitSuccess;
  }
}

// The command with its paths made absolute, as the daemon (in another directory) must see them.
ProcessCommand with_absolute_paths(const ProcessCommand& command) {
  ProcessCommand sent = command;
  sent.image = absolute(command.image);
  sent.output = absolute(command.output);
  if (sent.profiles) {
    (*sent.profiles)[0] = absolute((*sent.profiles)[0]);
    (*sent.profiles)[1] = absolute((*sent.profiles)[1]);
  }
  return sent;
}

// The id of this run's processing job in a state, or "": the first processing job that the
// state shows as ours (this connection's client id is this run's alone), running, queued or
// just ended.
std::string own_process_job(const nlohmann::json& state) {
  auto ours = [](const nlohmann::json& job) {
    return job.is_object() && job.value("kind", "") == "process" && job.value("mine", false);
  };
  std::vector<nlohmann::json> jobs;
  if (state.contains("running")) jobs.push_back(state["running"]);
  if (state.contains("queue") && state["queue"].is_array()) {
    for (const auto& job : state["queue"]) jobs.push_back(job);
  }
  if (state.contains("last")) jobs.push_back(state["last"]);
  for (const auto& job : jobs) {
    if (ours(job)) return job.value("id", "");
  }
  return {};
}

// What a completed job's run prints: the file, its statistics, and for a bidirectional job how
// to preview it.
std::string completed_text(const ProcessCommand& sent, const nlohmann::json& stats, bool swaths,
                           double seconds) {
  std::string text = fmt::format("wrote {}\n", sent.output);
  text += swaths ? statistics_table(stats) : statistics_summary(stats, seconds);
  if (sent.bidirectional) {
    text += fmt::format(
        "bidirectional job: preview it with `zvcontainer preview --voffset {} {} PREVIEW.png`\n",
        sent.offsets[4], sent.output);
  }
  return text;
}

// Loads the image, checks the print raster against it and sends the processing request: an exit
// code when that failed, nothing when the job is on its way.
std::optional<int> send_process(Session& session, const ProcessCommand& sent, bool json) {
  const std::string& image = sent.image;
  auto facts = session.load(image);
  if (!facts) return fail(facts.error());
  if (!json) print(image_facts_text(*facts));
  const auto size = [&](const char* name) {
    const auto it = facts->find(name);
    return it != facts->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  if (std::string reason = raster_refusal(sent, size("width"), size("height")); !reason.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "engine-client: %s\n", reason.c_str());
    return kExitUsage;
  }

  if (!json) {
    print(fmt::format("processing into {}: {} pass{}, {} x {} dpi, hcalibration {}{}\n",
                      sent.output, sent.passes, sent.passes == 1 ? "" : "es", sent.dpi, sent.vdpi,
                      sent.hcalibration, sent.bidirectional ? ", bidirectional" : ""));
  }
  if (auto r = session.call("processImage", {{"image_path", image},
                                             {"output_path", sent.output},
                                             {"parameters", processing_parameters(sent)}});
      !r) {
    return fail(r.error());
  }
  return std::nullopt;
}

// Follows this run's processing job to its end, by the state (which says which job is ours) and
// the events of our job while it runs; the exit code.
int follow_process(Session& session, const ProcessCommand& sent, bool json, bool swaths) {
  // Our job is the processing job that the state first shows as ours (this connection's
  // client id is this run's alone); it reaches us before the reply did.
  std::string job_id;
  bool ours_running = false;
  std::optional<nlohmann::json> outcome_stats;
  std::optional<nlohmann::json> outcome_error;
  bool started = false;
  Clock::time_point start = Clock::now();
  std::int64_t percent = 0;
  std::string stage = "waiting for the daemon";
  session.on_tick([&] {
    return progress_bar(percent, fmt::format("{}  {}", stage,
                                             started ? timing_text(percent, seconds_since(start))
                                                     : duration_text(seconds_since(start))));
  });
  std::int64_t last_printed = -1;
  for (;;) {
    auto event = session.next();
    if (!event) return fail(event.error());
    if (event->type == "state") {
      const nlohmann::json& state = event->data;
      if (job_id.empty()) {
        job_id = own_process_job(state);
        if (job_id.empty()) continue;
        session.end_line();
        // --json keeps stdout to the events, one a line; the id then goes to stderr.
        if (json) {
          note(fmt::format("job {}", job_id));
        } else {
          print(fmt::format("job {}\n", job_id));
        }
      }
      const nlohmann::json running = state.value("running", nlohmann::json());
      ours_running = running.is_object() && running.value("id", "") == job_id;
      const nlohmann::json last = state.value("last", nlohmann::json());
      if (!last.is_object() || last.value("id", "") != job_id) continue;
      // Our job has ended: everything it reported came before this state.
      session.end_line();
      if (last.value("status", "") == "completed" && outcome_stats) {
        if (!json) print(completed_text(sent, *outcome_stats, swaths, seconds_since(start)));
        return kExitSuccess;
      }
      return fail(error_sentence(
          outcome_error.value_or(nlohmann::json{{"runtimeError", "Cancelled"}}), sent.output));
    }
    // Events of other clients' jobs are not ours to report.
    if (!ours_running && (event->type == "image-processing" || event->type == "image-stats" ||
                          event->type == "processing-error")) {
      continue;
    }
    if (!started && event->type == "image-loading") {
      session.end_line();
      note(fmt::format(
          "warning: another client loaded an image after {} was loaded; the daemon processes "
          "the image it holds when the job starts",
          sent.image));
    } else if (event->type == "image-processing") {
      if (!started) {
        started = true;
        start = Clock::now();
        session.job_started();
      }
      if (json) continue;
      if (event->data.is_object()) {
        const auto p = event->data.find("progress_int");
        if (p != event->data.end() && p->is_number_integer()) percent = p->get<std::int64_t>();
        const auto m = event->data.find("progress_msg");
        if (m != event->data.end() && m->is_string()) stage = stage_words(m->get<std::string>());
      }
      if (!session.terminal() && percent != last_printed) {
        last_printed = percent;
        print(progress_line(
            percent, fmt::format("{}  {}", stage, timing_text(percent, seconds_since(start)))));
      }
    } else if (event->type == "processing-error") {
      outcome_error = event->data;
    } else if (event->type == "image-stats") {
      outcome_stats = event->data;
    }
  }
}

int run_process(Session& session, const ProcessCommand& command, bool json, bool swaths) {
  const ProcessCommand sent = with_absolute_paths(command);
  if (auto failed = send_process(session, sent, json)) return *failed;
  return follow_process(session, sent, json, swaths);
}

// A record's member as one CSV field (RFC 4180 quoting; objects as JSON text).
std::string csv_field(const nlohmann::json& value) {
  std::string text;
  if (value.is_null()) return text;
  text = value.is_string() ? value.get<std::string>() : value.dump();
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

constexpr const char* kRecordMembers[] = {"id",          "client",     "status",    "image_path",
                                          "file_name",   "width",      "height",    "color_type",
                                          "output_path", "parameters", "queued_at", "started_at",
                                          "finished_at", "seconds",    "swaths"};
constexpr const char* kInks[] = {"cyan", "magenta", "yellow", "black"};

std::string csv_line(const nlohmann::json& record) {
  std::string line;
  for (const char* member : kRecordMembers)
    line += csv_field(record.value(member, nlohmann::json())) + ",";
  const nlohmann::json dots = record.value("dots", nlohmann::json());
  for (const char* ink : kInks) {
    line +=
        csv_field(dots.is_object() ? dots.value(ink, nlohmann::json()) : nlohmann::json()) + ",";
  }
  line += csv_field(record.value("container_bytes", nlohmann::json())) + ",";
  line += csv_field(record.value("error", nlohmann::json()));
  return line + "\r\n";
}

std::string csv_header() {
  std::string line;
  for (const char* member : kRecordMembers) line += std::string(member) + ",";
  for (const char* ink : kInks) line += fmt::format("dots_{},", ink);
  return line + "container_bytes,error\r\n";
}

std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

int run_status(RpcClient& client, bool json) {
  auto state = client.call("getState");
  if (!state) return fail(state.error().to_string());
  if (json) {
    print(state->dump() + "\n");
    return kExitSuccess;
  }
  const nlohmann::json& s = *state;
  print(fmt::format("daemon {} running since {}\n", text_of(s.value("version", nlohmann::json())),
                    text_of(s.value("started_at", nlohmann::json()))));
  const nlohmann::json image = s.value("image", nlohmann::json());
  if (image.is_object()) {
    print(fmt::format("image: {} ({} x {} pixels, {}), loaded {}\n", text_of(image["path"]),
                      text_of(image["width"]), text_of(image["height"]),
                      text_of(image["color_type"]), text_of(image["loaded_at"])));
  } else {
    print("image: none loaded\n");
  }
  auto whose = [](const nlohmann::json& job) {
    return job.value("mine", false) ? "this client's" : "another client's";
  };
  const nlohmann::json running = s.value("running", nlohmann::json());
  if (running.is_object()) {
    const nlohmann::json progress = running.value("progress", nlohmann::json());
    print(fmt::format("running: {} job {} ({}), started {}{}\n", running.value("kind", ""),
                      running.value("id", ""), whose(running), text_of(running["started_at"]),
                      progress.is_number() ? fmt::format(", {}% ({})", progress.get<std::int64_t>(),
                                                         stage_words(running.value("stage", "")))
                                           : ""));
    if (running["output_path"].is_string()) {
      print(fmt::format("  writing {}\n", running["output_path"].get<std::string>()));
    }
  } else {
    print("running: nothing\n");
  }
  const nlohmann::json queue = s.value("queue", nlohmann::json::array());
  print(fmt::format("queue: {} job{}\n", queue.size(), queue.size() == 1 ? "" : "s"));
  for (const auto& job : queue) {
    print(fmt::format("  {} job {} ({}), queued {}\n", job.value("kind", ""), job.value("id", ""),
                      whose(job), text_of(job["queued_at"])));
  }
  const nlohmann::json last = s.value("last", nlohmann::json());
  if (last.is_object()) {
    print(fmt::format("last: {} job {} ({}) {} at {}\n", last.value("kind", ""),
                      last.value("id", ""), whose(last), last.value("status", ""),
                      text_of(last["finished_at"])));
  }
  const nlohmann::json history = s.value("history", nlohmann::json());
  if (history.is_object() && !history.value("available", false)) {
    print(fmt::format("history: unavailable ({})\n", history.value("reason", "")));
  }
  return kExitSuccess;
}

int run_cancel(RpcClient& client, const CancelCommand& command, bool json) {
  auto stopped = client.call("cancelJob", {{"id", command.id}});
  if (!stopped) return fail(stopped.error().to_string());
  if (json) print(stopped->dump() + "\n");
  if (*stopped != true) {
    return fail(fmt::format("no job {} is waiting or running", command.id));
  }
  if (!json) print(fmt::format("job {} stopped\n", command.id));
  return kExitSuccess;
}

int run_history(RpcClient& client, const HistoryCommand& command, bool json) {
  std::vector<nlohmann::json> records;
  std::optional<std::string> before;
  while (static_cast<std::int64_t>(records.size()) < command.limit) {
    nlohmann::json params = {
        {"limit",
         std::min<std::int64_t>(1000, command.limit - static_cast<std::int64_t>(records.size()))}};
    if (before) params["before"] = *before;
    if (!command.status.empty()) params["status"] = command.status;
    auto page = client.call("getJobHistory", params);
    if (!page) return fail(page.error().to_string());
    for (const auto& job : (*page)["jobs"]) records.push_back(job);
    if (!(*page).value("more", false) || (*page)["jobs"].empty()) break;
    before = records.back().value("id", "");
  }
  if (command.csv) {
    print(csv_header());
    for (const auto& record : records) print(csv_line(record));
  } else if (json) {
    for (const auto& record : records) print(record.dump() + "\n");
  } else {
    for (const auto& record : records) {
      const nlohmann::json seconds = record.value("seconds", nlohmann::json());
      print(fmt::format("{}  {:<11}  {}  {}  {}{}\n", text_of(record["queued_at"]),
                        record.value("status", ""), record.value("id", ""),
                        record.value("client", ""), text_of(record["output_path"]),
                        seconds.is_number() ? "  " + duration_text(seconds.get<double>()) : ""));
    }
    if (records.empty()) print("no job records\n");
  }
  return kExitSuccess;
}

int run_totals(RpcClient& client, bool json) {
  auto totals = client.call("getJobTotals");
  if (!totals) return fail(totals.error().to_string());
  if (json) {
    print(totals->dump() + "\n");
    return kExitSuccess;
  }
  const nlohmann::json& counts = (*totals)["counts"];
  std::string line = "jobs:";
  for (const char* status : {"completed", "cancelled", "failed", "interrupted", "running"}) {
    line += fmt::format(" {} {},", counts.value(status, 0), status);
  }
  line.back() = '\n';
  print(line);
  const nlohmann::json& done = (*totals)["completed"];
  const nlohmann::json& dots = done["dots"];
  print(
      fmt::format("completed: {} dots cyan, {} magenta, {} yellow, {} black; {} container bytes; "
                  "{:.4f} square metres; {}\n",
                  text_of(dots["cyan"]), text_of(dots["magenta"]), text_of(dots["yellow"]),
                  text_of(dots["black"]), text_of(done["container_bytes"]),
                  done.value("print_area", 0.0), duration_text(done.value("seconds", 0.0))));
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, also into a pipe: a script sees each step as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_arguments(args);
  if (!options) {
    std::fprintf(stderr, "engine-client: %s\nRun `engine-client --help` for the usage.\n",
                 options.error().c_str());
    return kExitUsage;
  }
  if (options->help) {
    print(usage_text());
    return kExitSuccess;
  }
  if (options->version) {
    print(version_text() + "\n");
    return kExitSuccess;
  }
  if (const auto* process = std::get_if<ProcessCommand>(&options->command)) {
    if (std::string reason = refusal(*process); !reason.empty()) {
      std::fprintf(stderr, "engine-client: %s\nRun `engine-client --help` for the usage.\n",
                   reason.c_str());
      return kExitUsage;
    }
    for (const std::string& line : surprises(*process)) note("warning: " + line);
  }
  auto client = RpcClient::connect(options->host, options->port);
  if (!client) return fail(client.error());
  if (std::holds_alternative<VersionCommand>(options->command)) {
    return run_version(**client, options->json);
  }
  if (std::holds_alternative<StatusCommand>(options->command)) {
    return run_status(**client, options->json);
  }
  if (const auto* cancel = std::get_if<CancelCommand>(&options->command)) {
    (*client)->call("identify", {{"client_name", "engine-client"}});
    return run_cancel(**client, *cancel, options->json);
  }
  if (const auto* history = std::get_if<HistoryCommand>(&options->command)) {
    return run_history(**client, *history, options->json);
  }
  if (std::holds_alternative<TotalsCommand>(options->command)) {
    return run_totals(**client, options->json);
  }
  if (std::holds_alternative<ProcessCommand>(options->command)) {
    // This run's own client id: the jobs that the state shows as ours are this run's.
    (*client)->call("identify",
                    {{"client_name", "engine-client"},
                     {"client_id", fmt::format("engine-client-{}-{}", ::getpid(),
                                               Clock::now().time_since_epoch().count())}});
    if (auto id = (*client)->call("subscribeState"); !id) {
      return fail("the daemon refused the state subscription: " + id.error().to_string());
    }
  }
  // Subscribe first: events sent before the subscription are not replayed.
  if (auto id = (*client)->call("subscribe"); !id) {
    return fail("the daemon refused the event subscription: " + id.error().to_string());
  }
  Session session(**client, options->json);
  catch_interrupts();
  if (const auto* load = std::get_if<LoadCommand>(&options->command)) {
    return run_load(session, *load, options->json);
  }
  if (const auto* thumbnail = std::get_if<ThumbnailCommand>(&options->command)) {
    return run_thumbnail(session, *thumbnail, options->json);
  }
  return run_process(session, std::get<ProcessCommand>(options->command), options->json,
                     options->swaths);
}
