// JsonRpcDispatcher: JSON-RPC 2.0 over text messages: requests, notifications, batches, and
// the standard errors ("Parse error", "Invalid request", "Method not found").
//
// Methods are registered once at start-up; afterwards handle_text may be called from any
// server thread at once (the dispatcher itself is read-only then).
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bin/engine/connection.hpp"

namespace engine::server {

struct RpcError {
  int code;
  std::string message;
  std::optional<nlohmann::json> data;
};

using RpcResult = std::expected<nlohmann::json, RpcError>;

// `params` is null when the request has none.
using MethodHandler = std::function<RpcResult(const nlohmann::json& params, ConnectionContext&)>;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
// Server errors of the daemon's own (the range -32000 to -32099 is for the server).
inline constexpr int kTooManyJobs = -32006;

// Deeper nesting than this is refused before parsing, so that no recursive step (parsing,
// copying, rendering) can exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

class JsonRpcDispatcher {
 public:
  void register_method(std::string name, MethodHandler handler);

  // The reply text for one incoming message, or nothing (notifications, all-notification batches).
  std::optional<std::string> handle_text(std::string_view text, ConnectionContext& context) const;

 private:
  std::optional<nlohmann::ordered_json> handle_request(const nlohmann::json& request,
                                                       ConnectionContext& context) const;
  std::unordered_map<std::string, MethodHandler> methods_;
};

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t json_nesting_depth(std::string_view text);

}  // namespace engine::server
