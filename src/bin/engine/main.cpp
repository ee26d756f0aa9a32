// The engine daemon: logging, the engine worker and event notifier threads, and the WebSocket
// JSON-RPC server on 127.0.0.1:5555. `--help` and `--version` print and exit; the arguments that
// the daemon gives only to itself, to start a thumbnail's encoder process, run that encoder
// (thumbnail_encoder_child.hpp); any other argument is ignored. Runs until SIGTERM, SIGINT or
// SIGHUP (the terminal that started it closing), which stop the running job (its scratch directory
// removed, no output written) before it exits.
#include <CLI/CLI.hpp>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "bin/engine/event_notifier.hpp"
#include "bin/engine/json_rpc.hpp"
#include "bin/engine/origin_policy.hpp"
#include "bin/engine/rpc_handler.hpp"
#include "bin/engine/subscriber_registry.hpp"
#include "bin/engine/ws_server.hpp"
#include "lib/base/channel.hpp"
#include "lib/base/log.hpp"
#include "lib/base/messages.hpp"
#include "lib/engine_worker.hpp"
#include "lib/history/history_directory.hpp"
#include "lib/history/job_history.hpp"
#include "lib/job_queue.hpp"
#include "lib/state_board.hpp"
#include "primitive/thumbnail_encoder_child.hpp"

namespace {

// Threads that run the server's handlers. Each connection's handlers run one at a time (on its
// strand), so with more than one thread a connection busy with a large message does not hold up
// the others.
constexpr int kServerThreads = 2;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

constexpr const char* kDescription =
    "engine: the print-preparation daemon. It serves JSON-RPC 2.0 over WebSocket on\n"
    "ws://127.0.0.1:5555 (loopback only) and runs one job at a time; the README\n"
    "(/usr/share/doc/engine/README.md when installed) describes the methods and events.\n"
    "\n"
    "Environment: ENGINE_LOG (log filter), ENGINE_LOG_STYLE (auto, always, never),\n"
    "ENGINE_ALLOWED_ORIGINS (extra WebSocket origins), TMPDIR (scratch space),\n"
    "ENGINE_STATE_DIR (where the job history is kept; \"none\" keeps none; default\n"
    "$XDG_STATE_HOME/engine, ~/.local/state/engine), ENGINE_IDLE_TIMEOUT (seconds after\n"
    "which a connection without a subscription that sends nothing is closed; default 300).\n"
    "\n"
    "SIGTERM, Ctrl-C or SIGHUP (closing its terminal) stops the running job and exits\n"
    "with status 0.\n"
    "Exit status: 0 after a stop, 101 when the server cannot start (for example another\n"
    "daemon holds the port).\n"
    "\n"
    "Installed from the package, it runs as a systemd service of the user's own:\n"
    "  systemctl --user enable --now engine    starts it now and at every login\n"
    "  journalctl --user -u engine             shows its log\n";

// Handles --help and --version, which print and exit; other arguments are ignored, as they
// always were.
void handle_help_and_version(int argc, char** argv) {
  CLI::App app(kDescription, "engine");
  app.set_version_flag("--version", std::string("engine ") + engine::kEngineVersion);
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::exit(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    std::exit(app.exit(e));
  } catch (const CLI::ParseError&) {
    // Not ours to refuse: the daemon has always started whatever its arguments.
  }
}

// How long a signal leaves the running job to stop before the daemon exits anyway.
constexpr auto kStopGrace = std::chrono::milliseconds(4500);
// How long the job history then has to write what is queued.
constexpr auto kHistoryGrace = std::chrono::milliseconds(400);

// Ends the process once the running job has stopped. The worker threads are never joined: the
// process ends without running static destructors under them.
[[noreturn]] void exit_after_stop(engine::JobQueue& jobs, engine::history::JobHistory& history) {
  using namespace engine;
  if (!jobs.wait_idle(kStopGrace)) {
    log::warn(log::kEngineTarget, "The running job did not stop in time; exiting anyway");
  }
  // The stopped job's record is written before the process ends.
  if (!history.flush(kHistoryGrace)) {
    log::warn(log::kEngineTarget, "The job history was still writing; exiting anyway");
  }
  log::info(log::kEngineTarget, "Engine daemon stopped");
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace engine;
  // The daemon started again as a thumbnail's encoder process: that work, and nothing else.
  if (auto status = primitive::run_thumbnail_encoder_if_asked(argc, argv)) return *status;
  handle_help_and_version(argc, argv);
  log::init();
  log::info(log::kEngineTarget, "Starting engine daemon v{}", kEngineVersion);

  auto [event_tx, event_rx] = make_channel<EngineEvent>();
  auto board = std::make_shared<StateBoard>(event_tx);
  // Opened once the port is held; until then it is unavailable and untouched.
  auto history = std::make_shared<history::JobHistory>();
  std::shared_ptr<JobQueue> jobs = EngineWorker::start(std::move(event_tx), board, history);

  auto registry = std::make_shared<server::SubscriberRegistry>();
  auto state_registry = std::make_shared<server::SubscriberRegistry>();
  std::thread(server::run_event_notifier, std::move(event_rx), registry, state_registry).detach();

  server::RpcHandler handler(jobs, registry, board, state_registry, history);
  server::JsonRpcDispatcher dispatcher;
  handler.register_with(dispatcher);

  boost::asio::io_context io(kServerThreads);
  server::ServerSettings settings;
  const auto idle = server::idle_timeout_from(std::getenv("ENGINE_IDLE_TIMEOUT"));
  if (idle.warning) log::warn(log::kEngineTarget, "{}", *idle.warning);
  settings.idle_timeout = idle.timeout;
  server::WsServer server(
      io, settings, server::OriginPolicy::from_environment(), dispatcher,
      [&handler](server::ConnectionContext& c) { handler.connection_closed(c); });
  if (auto started = server.start(); !started) {
    fatal("Server must start with no issues: " + started.error());
  }
  log::info(log::kEngineTarget, "Listening on ws://{}:{}", settings.address, settings.port);
  // Only now is this the one daemon: what an earlier, killed one left in TMPDIR is removed, and
  // the job history is opened (its records of a killed daemon's running jobs marked).
  EngineWorker::remove_abandoned_scratch();
  if (auto directory = history::history_directory()) {
    history->open(*directory);
  } else {
    history->disable(directory.error());
    log::info(log::kEngineTarget, "Job history: {}", directory.error());
  }
  board->history_status(history->status());

  std::atomic<bool> stopping{false};
  boost::asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log::info(log::kEngineTarget, "Stopping engine daemon ({} received)",
              signal == SIGINT   ? "SIGINT"
              : signal == SIGHUP ? "SIGHUP"
                                 : "SIGTERM");
    stopping = true;
    jobs->shutdown();
    io.stop();
  });
  auto serve = [&io] {
    try {
      io.run();
    } catch (const std::exception& e) {
      log::error(log::kServerTarget, "Error while running websockets server. Details: {}",
                 e.what());
      fatal(std::string("Error while running websockets server: ") + e.what());
    }
  };
  for (int i = 1; i < kServerThreads; ++i) std::thread(serve).detach();
  serve();
  if (stopping) exit_after_stop(*jobs, *history);
  return 0;
}
