// RpcClient: one WebSocket connection to the daemon speaking JSON-RPC 2.0, on Boost.Beast.
// call() sends a request and reads until its reply comes; the event notifications that arrive
// meanwhile are kept, in order, for next_event(). Reads run on the client's own io_context in
// bounded slices, so that a caller can wait for an event with a time limit (to show a spinner,
// to notice Ctrl-C) and still send a request while a read is outstanding.
//
// Blocking and single-threaded: one thread uses a client at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace engine::client {

// Why a call or a read failed: the daemon's JSON-RPC error reply, or a connection failure.
struct RpcFailure {
  std::optional<std::int64_t> code;  // set for an error reply
  std::string message;
  std::string to_string() const;
};

struct Event {
  std::string type;
  nlohmann::json data;
  nlohmann::json raw;  // the notification's `result`: the event as the daemon sent it
};

class RpcClient {
 public:
  // Connects and completes the WebSocket handshake; the error says why not.
  static std::expected<std::unique_ptr<RpcClient>, std::string> connect(const std::string& host,
                                                                        std::uint16_t port);
  struct Connection;
  explicit RpcClient(std::unique_ptr<Connection> connection, std::string address);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Sends `method`; `params` null sends none. Returns the reply's result.
  std::expected<nlohmann::json, RpcFailure> call(std::string_view method,
                                                 const nlohmann::json& params = nullptr);
  // The next event notification, waiting for it if none has come yet.
  std::expected<Event, RpcFailure> next_event();
  // The next event if one comes within `wait`, otherwise nothing.
  std::expected<std::optional<Event>, RpcFailure> next_event_for(std::chrono::milliseconds wait);

 private:
  // Reads one message within `wait`; keeps events, returns replies. Nothing read within `wait`
  // leaves the read outstanding and returns a null json.
  std::expected<std::optional<nlohmann::json>, RpcFailure> read_one(
      std::chrono::milliseconds wait = std::chrono::milliseconds::max());

  std::unique_ptr<Connection> connection_;
  std::string address_;
  std::uint64_t next_id_ = 1;
  std::deque<Event> events_;
};

}  // namespace engine::client
