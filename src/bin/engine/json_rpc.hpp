// JsonRpcDispatcher: JSON-RPC 2.0 over text messages: requests, notifications, batches, and
// the standard errors ("Parse error", "Invalid request", "Method not found").
//
// A batch longer than kMaxBatchLength is refused as a whole with one error object, before any
// of its requests is looked at. A request id that is an integer too long for 64 bits comes back
// in the reply as the digits it was sent with (the JSON value the handlers see is a double, as
// for any such number).
//
// Methods are registered once at start-up; afterwards handle_text may be called from any
// server thread at once (the dispatcher itself is read-only then).
//
// A deferred method may answer later, from another thread (the job history's reads, a job request
// whose reply must follow its state notification): a request for it alone gets its reply pushed
// to the connection's outgoing queue when the answer comes, so the server thread goes on at once;
// an answer given on the handler's own thread before it returns is replied as any other. Inside a
// batch, the batch waits for the answer, since the batch's replies leave as one array.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bin/engine/connection.hpp"
#include "bin/engine/limits.hpp"

namespace engine::server {

struct RpcError {
  int code;
  std::string message;
  std::optional<nlohmann::json> data;
};

using RpcResult = std::expected<nlohmann::json, RpcError>;

// `params` is null when the request has none.
using MethodHandler = std::function<RpcResult(const nlohmann::json& params, ConnectionContext&)>;
// Called exactly once with a deferred method's result, from any thread.
using Answer = std::function<void(RpcResult)>;
using DeferredMethodHandler =
    std::function<void(const nlohmann::json& params, ConnectionContext&, Answer)>;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
// A server error: the request would take the connection past one of its limits.
inline constexpr int kLimitExceeded = -32005;
// A server error: the connection, or all connections together, already have as many jobs
// queued or running as they may.
inline constexpr int kTooManyJobs = -32006;
// A server error: the job history cannot be used ("Job history unavailable: <reason>").
inline constexpr int kHistoryUnavailable = -32010;

class JsonRpcDispatcher {
 public:
  void register_method(std::string name, MethodHandler handler);
  void register_deferred_method(std::string name, DeferredMethodHandler handler);

  // The reply text for one incoming message, or nothing (notifications, all-notification batches).
  std::optional<std::string> handle_text(std::string_view text, ConnectionContext& context) const;

 private:
  // The reply text for one request of a message, or nothing for a notification; `raw_id` is
  // the id's text when the request's id is an integer beyond 64 bits.
  std::optional<std::string> handle_request(const nlohmann::json& request,
                                            const std::string* raw_id, ConnectionContext& context,
                                            bool in_batch) const;
  struct Method {
    MethodHandler now;
    DeferredMethodHandler later;
  };
  std::unordered_map<std::string, Method> methods_;
};

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t json_nesting_depth(std::string_view text);

}  // namespace engine::server
