#include "bin/engine/json_rpc.hpp"

#include "lib/base/log.hpp"

namespace engine::server {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json error_reply(const RpcError& error, const json& id) {
  ordered_json body = ordered_json::object();
  body["code"] = error.code;
  body["message"] = error.message;
  if (error.data) body["data"] = *error.data;
  ordered_json reply = ordered_json::object();
  reply["jsonrpc"] = "2.0";
  reply["error"] = std::move(body);
  reply["id"] = id;
  return reply;
}

bool valid_id(const json& id) { return id.is_null() || id.is_number() || id.is_string(); }

std::string dump(const ordered_json& reply) {
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

void JsonRpcDispatcher::register_method(std::string name, MethodHandler handler) {
  methods_.insert_or_assign(std::move(name), std::move(handler));
}

std::optional<std::string> JsonRpcDispatcher::handle_text(std::string_view text,
                                                          ConnectionContext& context) const {
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    return dump(error_reply({kParseError, "Parse error",
                             json(fmt::format("nesting deeper than {} levels", kMaxJsonDepth))},
                            nullptr));
  }
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return dump(error_reply({kParseError, "Parse error", {}}, nullptr));

  if (!message.is_array()) {
    auto reply = handle_request(message, context);
    if (!reply) return std::nullopt;
    return dump(*reply);
  }
  if (message.empty()) return dump(error_reply({kInvalidRequest, "Invalid request", {}}, nullptr));
  ordered_json replies = ordered_json::array();
  for (const json& request : message) {
    if (auto reply = handle_request(request, context)) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) return std::nullopt;
  return dump(replies);
}

std::optional<ordered_json> JsonRpcDispatcher::handle_request(const json& request,
                                                              ConnectionContext& context) const {
  if (!request.is_object()) return error_reply({kInvalidRequest, "Invalid request", {}}, nullptr);
  const auto id_it = request.find("id");
  const bool is_notification = id_it == request.end();
  const json id = (is_notification || !valid_id(*id_it)) ? json(nullptr) : *id_it;

  const auto version = request.find("jsonrpc");
  const auto method = request.find("method");
  if (version == request.end() || *version != "2.0" || method == request.end() ||
      !method->is_string() || (!is_notification && !valid_id(*id_it))) {
    return error_reply({kInvalidRequest, "Invalid request", {}}, id);
  }

  const auto handler = methods_.find(method->get_ref<const std::string&>());
  if (handler == methods_.end()) {
    log::debug(log::kRpcTarget, "method not found: {}", method->get_ref<const std::string&>());
    if (is_notification) return std::nullopt;
    return error_reply({kMethodNotFound, "Method not found", {}}, id);
  }

  const auto params_it = request.find("params");
  static const json kNoParams = nullptr;
  RpcResult result = handler->second(params_it == request.end() ? kNoParams : *params_it, context);
  if (is_notification) return std::nullopt;
  if (!result) return error_reply(result.error(), id);
  ordered_json reply = ordered_json::object();
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(*result);
  reply["id"] = id;
  return reply;
}

}  // namespace engine::server
