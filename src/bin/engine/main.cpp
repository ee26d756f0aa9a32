// The engine daemon: logging, the engine worker and event notifier threads, and the WebSocket
// JSON-RPC server on 127.0.0.1:5555. Takes no arguments; runs until it is terminated.
#include <boost/asio/io_context.hpp>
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

}  // namespace

int main() {
  using namespace engine;
  log::init();
  log::info(log::kEngineTarget, "Starting engine daemon v{}", kEngineVersion);

  auto [event_tx, event_rx] = make_channel<EngineEvent>();
  auto [message_tx, message_rx] = make_channel<EngineMessage>();

  std::thread(EngineWorker::run, std::move(message_rx), std::move(event_tx)).detach();

  auto registry = std::make_shared<server::SubscriberRegistry>();
  std::thread(server::run_event_notifier, std::move(event_rx), registry).detach();

  server::RpcHandler handler(std::move(message_tx), registry);
  server::JsonRpcDispatcher dispatcher;
  handler.register_with(dispatcher);

  boost::asio::io_context io(kServerThreads);
  server::WsServer server(
      io, server::ServerSettings{}, server::OriginPolicy::from_environment(), dispatcher,
      [&handler](server::ConnectionContext& c) { handler.connection_closed(c); });
  if (auto started = server.start(); !started) {
    fatal("Server must start with no issues: " + started.error());
  }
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
  return 0;
}
