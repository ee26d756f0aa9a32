// WsServer: the WebSocket listener on the loopback address, with one Session per connection.
//
// The listener accepts up to `max_connections` simultaneous connections (a further one is closed
// unserved), of which at most kMaxHandshakes may be in their handshake (one beyond closes the one
// that has waited longest), checks every handshake against the OriginPolicy within
// kHandshakeTimeout, closes (1001) an upgraded connection that has no subscription and has sent
// nothing for `idle_timeout`, limits
// incoming messages to `max_message_size` bytes and hands each text message to the
// JsonRpcDispatcher. Each session owns its outgoing queue and its ConnectionContext and runs on a
// strand of its own; the queue accepts pushes from any thread. While more than kMaxUnsentBytes
// wait to be sent on a connection, its messages are not read, and an event for it closes it
// (1008). A request without the upgrade passes the same checks and deadline and is answered with
// the operator console's files (console_page.hpp), after which its connection closes. Refused
// connections, connections opened and closed, and idle connections closed are logged at a
// limited rate. All of it runs on the io_context the caller supplies.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bin/engine/json_rpc.hpp"
#include "bin/engine/limits.hpp"
#include "bin/engine/origin_policy.hpp"

namespace engine::server {

struct ServerSettings {
  std::string address = "127.0.0.1";
  std::uint16_t port = 5555;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_message_size = kMaxMessageBytes;
  // An upgraded connection without a subscription that sends nothing for this long is closed.
  std::chrono::seconds idle_timeout = kIdleTimeout;
};

// The idle timeout from ENGINE_IDLE_TIMEOUT: whole seconds, at least 1. Unset gives the default;
// a value that is not such a number gives the default and the reason to warn about.
struct IdleTimeoutSetting {
  std::chrono::seconds timeout = kIdleTimeout;
  std::optional<std::string> warning;
};
IdleTimeoutSetting idle_timeout_from(const char* text);

class WsServer {
 public:
  // `on_close` runs on the session's strand when a connection ends, with its context.
  WsServer(boost::asio::io_context& io, ServerSettings settings, OriginPolicy policy,
           const JsonRpcDispatcher& dispatcher, std::function<void(ConnectionContext&)> on_close);
  ~WsServer();

  // Binds and listens; the cause when that fails (with a hint on a second line when another
  // process holds the port).
  std::expected<void, std::string> start();

 private:
  struct Listener;
  std::shared_ptr<Listener> listener_;
};

}  // namespace engine::server
