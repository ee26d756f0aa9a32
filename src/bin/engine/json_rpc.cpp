#include "bin/engine/json_rpc.hpp"

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "lib/base/log.hpp"
#include "lib/base/text.hpp"

namespace engine::server {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string dump(const ordered_json& reply) {
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text of a reply: `reply` holds "jsonrpc" and "result" or "error"; "id" is written last,
// as the digits it came with when there are such.
std::string reply_text(const ordered_json& reply, const json& id, const std::string* raw_id) {
  std::string text = dump(reply);
  text.pop_back();  // the closing brace
  text += R"(,"id":)";
  text += raw_id ? *raw_id : id.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '}';
  return text;
}

std::string error_reply(const RpcError& error, const json& id,
                        const std::string* raw_id = nullptr) {
  ordered_json body = ordered_json::object();
  body["code"] = error.code;
  body["message"] = error.message;
  if (error.data) body["data"] = *error.data;
  ordered_json reply = ordered_json::object();
  reply["jsonrpc"] = "2.0";
  reply["error"] = std::move(body);
  return reply_text(reply, id, raw_id);
}

std::string result_reply(RpcResult result, const json& id, const std::string* raw_id) {
  if (!result) return error_reply(result.error(), id, raw_id);
  ordered_json reply = ordered_json::object();
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(*result);
  return reply_text(reply, id, raw_id);
}

bool valid_id(const json& id) { return id.is_null() || id.is_number() || id.is_string(); }

// "-"? digits: how the parser's text of a number reads when it is an integer.
bool is_integer_literal(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Builds a message's value exactly as nlohmann::json::parse does (every event goes on to the
// library's own builder), and on the way:
// - counts the elements of a top-level array; past kMaxBatchLength it stops building and only
//   follows the syntax, so that a text that is not JSON is still a parse error;
// - keeps the text of a request's "id" member when it is an integer literal that the parser made
//   a double of (one beyond 64 bits; the parser refuses one beyond a double's range). As in the
//   value, the last "id" member of an object counts.
class MessageReader {
 public:
  explicit MessageReader(json& value) : builder_(value, /*allow_exceptions=*/false) {}

  bool batch_too_long() const { return too_long_; }
  // The id's text for the request at `index` of a batch (0 for a single request), if kept.
  const std::string* raw_id(std::size_t index) const {
    const auto it = raw_ids_.find(index);
    return it == raw_ids_.end() ? nullptr : &it->second;
  }

  bool null() {
    begin_value(nullptr);
    return too_long_ || builder_.null();
  }
  bool boolean(bool value) {
    begin_value(nullptr);
    return too_long_ || builder_.boolean(value);
  }
  bool number_integer(json::number_integer_t value) {
    begin_value(nullptr);
    return too_long_ || builder_.number_integer(value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    begin_value(nullptr);
    return too_long_ || builder_.number_unsigned(value);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    begin_value(&text);
    return too_long_ || builder_.number_float(value, text);
  }
  bool string(json::string_t& value) {
    begin_value(nullptr);
    return too_long_ || builder_.string(value);
  }
  bool binary(json::binary_t& value) {
    begin_value(nullptr);
    return too_long_ || builder_.binary(value);
  }
  bool start_object(std::size_t size) {
    begin_value(nullptr);
    ++depth_;
    return too_long_ || builder_.start_object(size);
  }
  bool key(json::string_t& name) {
    if (depth_ == request_depth()) id_value_next_ = name == "id";
    return too_long_ || builder_.key(name);
  }
  bool end_object() {
    --depth_;
    return too_long_ || builder_.end_object();
  }
  bool start_array(std::size_t size) {
    if (depth_ == 0) top_is_array_ = true;
    begin_value(nullptr);
    ++depth_;
    return too_long_ || builder_.start_array(size);
  }
  bool end_array() {
    --depth_;
    return too_long_ || builder_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  // The depth inside the request objects: the message itself, or the elements of a batch.
  std::size_t request_depth() const { return top_is_array_ ? 2 : 1; }

  // `number_text` is the parser's text of a number that it made a double of.
  void begin_value(const json::string_t* number_text) {
    if (depth_ == 1 && top_is_array_ && ++elements_ > kMaxBatchLength) too_long_ = true;
    if (id_value_next_ && depth_ == request_depth()) {
      id_value_next_ = false;
      const std::size_t index = top_is_array_ ? elements_ - 1 : 0;
      if (number_text && is_integer_literal(*number_text)) {
        raw_ids_.insert_or_assign(index, *number_text);
      } else {
        raw_ids_.erase(index);
      }
    }
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  std::size_t depth_ = 0;
  bool top_is_array_ = false;
  std::size_t elements_ = 0;
  bool too_long_ = false;
  bool id_value_next_ = false;
  std::map<std::size_t, std::string> raw_ids_;
};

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
  methods_.insert_or_assign(std::move(name), Method{std::move(handler), nullptr});
}

void JsonRpcDispatcher::register_deferred_method(std::string name, DeferredMethodHandler handler) {
  methods_.insert_or_assign(std::move(name), Method{nullptr, std::move(handler)});
}

std::optional<std::string> JsonRpcDispatcher::handle_text(std::string_view text,
                                                          ConnectionContext& context) const {
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    return error_reply({kParseError, "Parse error",
                        json(fmt::format("nesting deeper than {} levels", kMaxJsonDepth))},
                       nullptr);
  }
  json message;
  MessageReader reader(message);
  if (!json::sax_parse(text, &reader))
    return error_reply({kParseError, "Parse error", {}}, nullptr);
  if (reader.batch_too_long()) {
    return error_reply(
        {kInvalidRequest, fmt::format("Batch too large (limit {})", kMaxBatchLength), {}}, nullptr);
  }

  if (!message.is_array()) return handle_request(message, reader.raw_id(0), context, false);
  if (message.empty()) return error_reply({kInvalidRequest, "Invalid request", {}}, nullptr);
  // The replies in order, as nlohmann::json writes an array: "[", members split by ",", "]".
  std::string replies;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (auto reply = handle_request(message[i], reader.raw_id(i), context, true)) {
      replies += replies.empty() ? '[' : ',';
      replies += *reply;
    }
  }
  if (replies.empty()) return std::nullopt;
  replies += ']';
  return replies;
}

std::optional<std::string> JsonRpcDispatcher::handle_request(const json& request,
                                                             const std::string* raw_id,
                                                             ConnectionContext& context,
                                                             bool in_batch) const {
  if (!request.is_object()) return error_reply({kInvalidRequest, "Invalid request", {}}, nullptr);
  const auto id_it = request.find("id");
  const bool is_notification = id_it == request.end();
  const json id = (is_notification || !valid_id(*id_it)) ? json(nullptr) : *id_it;
  if (!id.is_number_float()) raw_id = nullptr;

  const auto version = request.find("jsonrpc");
  const auto method = request.find("method");
  if (version == request.end() || *version != "2.0" || method == request.end() ||
      !method->is_string() || (!is_notification && !valid_id(*id_it))) {
    return error_reply({kInvalidRequest, "Invalid request", {}}, id, raw_id);
  }

  const auto handler = methods_.find(method->get_ref<const std::string&>());
  if (handler == methods_.end()) {
    log::debug(log::kRpcTarget, "method not found: {}",
               log_excerpt(method->get_ref<const std::string&>(), kMaxLoggedChars));
    if (is_notification) return std::nullopt;
    return error_reply({kMethodNotFound, "Method not found", {}}, id, raw_id);
  }

  const auto params_it = request.find("params");
  static const json kNoParams = nullptr;
  const json& params = params_it == request.end() ? kNoParams : *params_it;
  const Method& called = handler->second;
  if (called.now) {
    RpcResult result = called.now(params, context);
    if (is_notification) return std::nullopt;
    return result_reply(std::move(result), id, raw_id);
  }
  if (in_batch) {
    std::promise<RpcResult> answered;
    called.later(params, context,
                 [&answered](RpcResult result) { answered.set_value(std::move(result)); });
    RpcResult result = answered.get_future().get();
    if (is_notification) return std::nullopt;
    return result_reply(std::move(result), id, raw_id);
  }
  // An answer on this thread before `later` returns is replied the usual way. Any other answer
  // (from another thread, even one that comes before `later` has returned: the notifier answers
  // a job request right after posting the state it must follow) is pushed to the connection like
  // a notification, behind what was pushed before it.
  struct Pending {
    std::mutex mutex;
    bool returned = false;
    const std::thread::id caller = std::this_thread::get_id();
    std::optional<std::string> reply;
  };
  auto pending = std::make_shared<Pending>();
  called.later(
      params, context,
      [pending, queue = context.queue, id, raw = raw_id ? std::optional(*raw_id) : std::nullopt,
       is_notification](RpcResult result) {
        if (is_notification) return;
        std::string text = result_reply(std::move(result), id, raw ? &*raw : nullptr);
        {
          std::lock_guard lock(pending->mutex);
          if (!pending->returned && std::this_thread::get_id() == pending->caller) {
            pending->reply = std::move(text);
            return;
          }
        }
        if (auto connection = queue.lock()) {
          connection->push(std::make_shared<const std::string>(std::move(text)));
        }
      });
  std::lock_guard lock(pending->mutex);
  pending->returned = true;
  return std::move(pending->reply);
}

}  // namespace engine::server
