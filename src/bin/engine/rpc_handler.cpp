/*
 * Connects the daemon's JSON-RPC methods to the job queue, the subscriber registries, the state
 * board and the job history. Every handler checks its params first and answers an unsuitable
 * request with an error before it touches any of these. Plain methods return their result, while
 * deferred ones get an Answer that may be called after the handler has returned. What belongs to
 * one client, its identity and subscription ids, is kept in its ConnectionContext, so
 * connection_closed has to run to take those ids out of the registries.
 */
#include "bin/engine/rpc_handler.hpp"

#include <chrono>
#include <set>

#include "bin/engine/params_decoder.hpp"
#include "lib/base/log.hpp"
#include "zorvane_container/uuid.hpp"

namespace engine::server {
namespace {

using nlohmann::json;

// Only null and an empty array count as no parameters; an empty object {} is refused.
bool no_params(const json& params) {
  return params.is_null() || (params.is_array() && params.empty());
}

// The error data is the params' JSON text, as a string. Invalid UTF-8 is replaced, since dump
// would otherwise throw while the error is being built.
RpcError no_params_expected(const json& params) {
  return {kInvalidParams, "Invalid parameters: No parameters were expected",
          json(params.dump(-1, ' ', false, json::error_handler_t::replace))};
}

// Adds the frame and the final full stop, so descriptions come without them: "missing field
// `image_path`" becomes "Invalid params: missing field `image_path`."
RpcError invalid_params(const std::string& description) {
  return {kInvalidParams, "Invalid params: " + description + ".", std::nullopt};
}

// Client names and ids longer than this are refused.
constexpr std::size_t kMaxClientText = 200;
constexpr std::int64_t kMaxHistoryPage = 1000;
constexpr std::int64_t kDefaultHistoryPage = 50;

// Creates the identity on first use and returns the same object afterwards, so a client that never
// calls identify still has one, made from its connection id.
ClientIdentity& identity_of(ConnectionContext& context) {
  if (!context.identity) context.identity = std::make_shared<ClientIdentity>(context.id);
  return *context.identity;
}

template <class Message>
const char* kind_of() {
  // Anything that is not one of these two counts as "process", so a new message type needs its own
  // line here.
  if constexpr (std::is_same_v<Message, LoadImage>) return "load";
  if constexpr (std::is_same_v<Message, GenerateThumbnail>) return "thumbnail";
  return "process";
}

// The processing parameters of a processImage request as sent (by name or by position).
json sent_parameters(const json& params) {
  // Gives null when the member is absent. queue_job calls this only after decoding succeeded, so
  // by then the member is there.
  if (params.is_object()) return params.value("parameters", json());
  if (params.is_array() && params.size() > 2) return params[2];
  return nullptr;
}

// The params as an object (absent and null params are an empty one); nothing for other shapes.
std::optional<json> object_params(const json& params) {
  if (params.is_null() || (params.is_array() && params.empty())) return json::object();
  if (params.is_object()) return params;
  return std::nullopt;
}

constexpr const char* kNotKept = "not kept by this daemon";

RpcError history_unavailable(const std::string& reason) {
  return {kHistoryUnavailable, "Job history unavailable: " + reason, std::nullopt};
}

RpcError invalid_subscription() { return {kInvalidParams, "Invalid subscription.", std::nullopt}; }

// Removes the subscription named by `params` ([id]) when it is one of `own`, the calling
// connection's ids of that topic. An id of another connection is answered as one that does not
// exist, and stays: ids are small sequential numbers, so any client could otherwise silence
// every other.
RpcResult remove_subscription(const json& params, std::set<std::uint64_t>& own,
                              SubscriberRegistry& registry) {
  // Answer for params of the wrong shape, such as a missing id, -1 or 1.5; a well-formed id that
  // matches nothing gets "Invalid subscription." instead.
  const RpcError expected_id{kInvalidParams, "Expected subscription id.", std::nullopt};
  if (!params.is_array() || params.size() != 1) return std::unexpected(expected_id);
  const json& id = params[0];
  // String ids are never issued, so they never match a subscription.
  if (id.is_string()) return std::unexpected(invalid_subscription());
  // Also accepts a non-negative number stored as signed, which a JSON value built in code can
  // hold.
  if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0)) {
    return std::unexpected(expected_id);
  }
  const auto value = id.get<std::uint64_t>();
  // The erase comes first and short-circuits, so the registry is touched only for ids this
  // connection owns.
  if (own.erase(value) == 0 || !registry.remove(value)) {
    return std::unexpected(invalid_subscription());
  }
  return json(true);
}

}  // namespace

// The board, the state registry and the history may be null, and the methods that need them are
// then left out or answer with an error. The job queue and the first registry are used unchecked
// and must be set.
RpcHandler::RpcHandler(std::shared_ptr<JobQueue> jobs, std::shared_ptr<SubscriberRegistry> registry,
                       std::shared_ptr<StateBoard> board,
                       std::shared_ptr<SubscriberRegistry> state_registry,
                       std::shared_ptr<history::JobHistory> history)
    : jobs_(std::move(jobs)),
      registry_(std::move(registry)),
      board_(std::move(board)),
      state_registry_(std::move(state_registry)),
      history_(std::move(history)) {}

// The registered lambdas capture this, so the handler must outlive every call the dispatcher makes
// to them.
void RpcHandler::register_with(JsonRpcDispatcher& dispatcher) {
  dispatcher.register_method("getVersion",
                             [this](const json& p, ConnectionContext&) { return get_version(p); });
  dispatcher.register_deferred_method(
      "loadImage", [this](const json& p, ConnectionContext& c, Answer a) { load_image(p, c, a); });
  dispatcher.register_deferred_method(
      "generateThumbnail",
      [this](const json& p, ConnectionContext& c, Answer a) { generate_thumbnail(p, c, a); });
  dispatcher.register_deferred_method("processImage", [this](const json& p, ConnectionContext& c,
                                                             Answer a) { process_image(p, c, a); });
  dispatcher.register_method("cancelProcessing", [this](const json& p, ConnectionContext& c) {
    return cancel_processing(p, c);
  });
  dispatcher.register_method(
      "subscribe", [this](const json& p, ConnectionContext& c) { return subscribe(p, c); });
  dispatcher.register_method(
      "unsubscribe", [this](const json& p, ConnectionContext& c) { return unsubscribe(p, c); });
  // Without a board and a state registry none of the methods below exist, history included. That
  // is why the state handlers use both pointers without checking them.
  if (!board_ || !state_registry_) return;
  dispatcher.register_method(
      "identify", [this](const json& p, ConnectionContext& c) { return identify(p, c); });
  dispatcher.register_method(
      "getState", [this](const json& p, ConnectionContext& c) { return get_state(p, c); });
  dispatcher.register_method("subscribeState", [this](const json& p, ConnectionContext& c) {
    return subscribe_state(p, c);
  });
  dispatcher.register_method("unsubscribeState", [this](const json& p, ConnectionContext& c) {
    return unsubscribe_state(p, c);
  });
  dispatcher.register_method(
      "cancelJob", [this](const json& p, ConnectionContext& c) { return cancel_job(p, c); });
  dispatcher.register_method(
      "getThumbnail", [this](const json& p, ConnectionContext&) { return get_thumbnail(p); });
  dispatcher.register_deferred_method(
      "getJobHistory",
      [this](const json& p, ConnectionContext&, Answer a) { get_job_history(p, std::move(a)); });
  dispatcher.register_deferred_method(
      "getJobTotals",
      [this](const json& p, ConnectionContext&, Answer a) { get_job_totals(p, std::move(a)); });
}

RpcResult RpcHandler::get_version(const json& params) const {
  if (!no_params(params)) return std::unexpected(no_params_expected(params));
  return json(kEngineVersion);
}

// Shared path of the three job methods: decode, note who asked, push, then answer. The answer
// comes from here, except when the job was queued and the connection watches the state; then the
// notifier gives it.
template <class Message>
void RpcHandler::queue_job(const json& params, const ConnectionContext& context,
                           std::string_view what, Answer answer) const {
  auto decoded = decode_params<Message>(params);
  if (!decoded) return answer(std::unexpected(invalid_params(decoded.error())));
  // Stays default-constructed when there is no board.
  JobFacts facts;
  // Set when the reply is to follow the state showing the new job: the notifier answers right
  // after handing that state to this connection.
  std::function<void()> answer_after_state;
  std::function<void()> announce;
  if (board_) {
    // The cast is needed because identity_of may create the identity, although this method takes
    // the context as const.
    facts = JobFacts{zorvane::make_uuid_v4(), kind_of<Message>(),
                     identity_of(const_cast<ConnectionContext&>(context)).owner(), rfc3339_now()};
    // Only a connection with a state subscription has a state notification to wait for; others are
    // answered directly at the end.
    if (!context.state_subscriptions.empty()) {
      answer_after_state = [answer] { answer(json(nullptr)); };
    }
    // Captures locals by reference, so it may run only while push() is executing, never after this
    // function returns.
    announce = [&] { board_->queued(facts, answer_after_state); };
  }
  // Keeps the JSON as the client sent it, next to the decoded message; jobs other than
  // processImage pass null.
  json parameters = std::is_same_v<Message, ProcessImage> ? sent_parameters(params) : json();
  auto queued =
      jobs_->push(context.id, std::move(*decoded), facts, std::move(parameters), announce);
  // Answering here as well would reply twice to one request.
  if (queued && answer_after_state) return;  // the notifier answers
  // A full queue is an error that names the limit reached, either per owner or overall. A closed
  // queue is not handled here and falls through.
  if (!queued && queued.error() != JobQueue::Refusal::kClosed) {
    const std::size_t limit = queued.error() == JobQueue::Refusal::kTooManyJobs
                                  ? JobQueue::kMaxJobsPerOwner
                                  : JobQueue::kMaxJobs;
    return answer(std::unexpected(RpcError{
        kTooManyJobs, fmt::format("Too many queued jobs (limit {})", limit), std::nullopt}));
  }
  // With a closed queue the failure is only logged, and the client gets the same null as for a
  // queued job.
  if (!queued) log::warn(log::kEngineTarget, "Failed to send message to {}", what);
  answer(json(nullptr));
}

void RpcHandler::load_image(const json& params, const ConnectionContext& context,
                            Answer answer) const {
  queue_job<LoadImage>(params, context, "load image", std::move(answer));
}

void RpcHandler::generate_thumbnail(const json& params, const ConnectionContext& context,
                                    Answer answer) const {
  queue_job<GenerateThumbnail>(params, context, "generate thumbnail", std::move(answer));
}

void RpcHandler::process_image(const json& params, const ConnectionContext& context,
                               Answer answer) const {
  queue_job<ProcessImage>(params, context, "process image", std::move(answer));
}

// Passes the connection id, the owner key that queue_job gives to push(), where cancelJob names a
// single job.
RpcResult RpcHandler::cancel_processing(const json& params,
                                        const ConnectionContext& context) const {
  if (!no_params(params)) return std::unexpected(no_params_expected(params));
  return json(jobs_->cancel(context.id));
}

// Counts both kinds of subscription together. Call it before inserting: at one below the limit it
// still allows one more, which then fills the limit.
std::optional<RpcError> RpcHandler::subscription_refused(ConnectionContext& context) const {
  auto count = [&] { return context.subscriptions.size() + context.state_subscriptions.size(); };
  if (count() < kMaxSubscriptionsPerConnection) return std::nullopt;
  return RpcError{kLimitExceeded,
                  fmt::format("Too many subscriptions (limit {})", kMaxSubscriptionsPerConnection),
                  std::nullopt};
}

RpcResult RpcHandler::subscribe(const json& params, ConnectionContext& context) {
  if (!no_params(params)) return std::unexpected(no_params_expected(params));
  if (auto refused = subscription_refused(context)) return std::unexpected(*refused);
  // State subscriptions draw from the same counter, so an id is unique across both topics.
  const std::uint64_t id = next_subscription_id_.fetch_add(1);
  registry_->insert(id, context.queue);
  // Recorded here as well, because unsubscribe and connection_closed find a connection's ids only
  // through its context.
  context.subscriptions.insert(id);
  return json(id);
}

// Searches only this topic's ids, so the id of a state subscription is answered as invalid here.
RpcResult RpcHandler::unsubscribe(const json& params, ConnectionContext& context) {
  return remove_subscription(params, context.subscriptions, *registry_);
}

// Removes the connection's ids from both registries. Clearing the sets makes a second call do
// nothing; jobs are not touched here.
void RpcHandler::connection_closed(ConnectionContext& context) {
  for (std::uint64_t id : context.subscriptions) registry_->remove(id);
  context.subscriptions.clear();
  // Without a state registry subscribeState was never registered, so there are no ids to remove.
  if (state_registry_) {
    for (std::uint64_t id : context.state_subscriptions) state_registry_->remove(id);
  }
  context.state_subscriptions.clear();
}

RpcResult RpcHandler::identify(const json& params, ConnectionContext& context) const {
  auto object = object_params(params);
  // Absent or null gives an empty string, while nothing means the member is unusable: not a
  // string, or over 200 bytes. It dereferences object, so it may be called only when object holds
  // a value.
  auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = object->find(name);
    if (it == object->end() || it->is_null()) return std::string();
    if (!it->is_string() || it->get<std::string>().size() > kMaxClientText) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> name;
  std::optional<std::string> client_id;
  if (object) {
    name = text("client_name");
    client_id = text("client_id");
  }
  // Params of the wrong shape leave both values unset, so this one test covers them as well as bad
  // members. Null params pass, with two empty strings.
  if (!name || !client_id) {
    return std::unexpected(invalid_params(fmt::format(
        "expected {{\"client_name\", \"client_id\"}}, each a string of at most {} bytes",
        kMaxClientText)));
  }
  // A false result means an identity was already set, and the request is refused.
  if (!identity_of(context).set(*name, *client_id)) {
    return std::unexpected(
        RpcError{kInvalidParams, "Invalid params: this connection has already identified itself.",
                 std::nullopt});
  }
  log::info(log::kEngineTarget, "Connection {} is client \"{}\"", context.id,
            name->substr(0, kMaxLoggedChars));
  return json(true);
}

// The state is rendered for the viewer of this connection, creating its identity if needed.
RpcResult RpcHandler::get_state(const json& params, ConnectionContext& context) const {
  if (!no_params(params)) return std::unexpected(no_params_expected(params));
  return state_json(board_->snapshot(), identity_of(context).viewer());
}

RpcResult RpcHandler::subscribe_state(const json& params, ConnectionContext& context) {
  if (!no_params(params)) return std::unexpected(no_params_expected(params));
  if (auto refused = subscription_refused(context)) return std::unexpected(*refused);
  const std::uint64_t id = next_subscription_id_.fetch_add(1);
  // Called for its side effect: the registry must be given an existing identity, not a null
  // pointer.
  identity_of(context);
  state_registry_->insert(id, context.queue, context.identity);
  // From now on this set is not empty, so queue_job lets the notifier answer this connection's job
  // requests.
  context.state_subscriptions.insert(id);
  // Its first notification: the state now, in the notifier's order.
  board_->publish_to(id);
  return json(id);
}

RpcResult RpcHandler::unsubscribe_state(const json& params, ConnectionContext& context) {
  return remove_subscription(params, context.state_subscriptions, *state_registry_);
}

// Takes {"id": "..."} or a one-element array holding a string. An id that matches no waiting or
// running job is not an error; the result is false.
RpcResult RpcHandler::cancel_job(const json& params, ConnectionContext& context) const {
  std::optional<std::string> id;
  // contains must come first, since operator[] on a const object is undefined for a missing key.
  if (params.is_object() && params.contains("id") && params["id"].is_string()) {
    id = params["id"].get<std::string>();
  } else if (params.is_array() && params.size() == 1 && params[0].is_string()) {
    id = params[0].get<std::string>();
  }
  if (!id) return std::unexpected(invalid_params("expected {\"id\": a job id}"));
  const bool stopped = jobs_->cancel_job(*id);
  // Both texts come from the client, so they are cut before they reach the log.
  log::info(log::kEngineTarget, "{} asked to cancel job {}: {}",
            identity_of(context).owner().client.substr(0, kMaxLoggedChars),
            id->substr(0, kMaxLoggedChars), stopped ? "stopped" : "no such job waiting or running");
  return json(stopped);
}

RpcResult RpcHandler::get_thumbnail(const json& params) const {
  if (!no_params(params)) return std::unexpected(no_params_expected(params));
  return board_->thumbnail();
}

namespace {

// The request of a page of history: {"limit" (1–kMaxHistoryPage), "before", "status"}, each
// optional.
struct HistoryPageRequest {
  std::int64_t limit = kDefaultHistoryPage;
  std::optional<std::string> before;
  std::optional<std::string> status;
};

// Null or empty params give the defaults: 50 entries and no filters. Unknown members are ignored.
std::expected<HistoryPageRequest, RpcError> history_page_request(const json& params) {
  auto object = object_params(params);
  if (!object)
    return std::unexpected(invalid_params("expected {\"limit\", \"before\", \"status\"}"));
  HistoryPageRequest request;
  if (auto it = object->find("limit"); it != object->end() && !it->is_null()) {
    // The type is tested before the value is read, so 50.0 is refused. Unsigned values of 2^63 and
    // above turn negative in int64_t and fail the lower bound.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1 ||
        it->get<std::int64_t>() > kMaxHistoryPage) {
      return std::unexpected(
          invalid_params(fmt::format("limit must be an integer from 1 to {}", kMaxHistoryPage)));
    }
    request.limit = it->get<std::int64_t>();
  }
  // Pairs each name with the field it fills, so both get the same checks; null counts as not
  // given, but an empty string is kept as a value.
  for (auto [name, field] : {std::pair{"before", &request.before}, {"status", &request.status}}) {
    auto it = object->find(name);
    if (it == object->end() || it->is_null()) continue;
    if (!it->is_string())
      return std::unexpected(invalid_params(fmt::format("{} must be a string", name)));
    *field = it->get<std::string>();
  }
  return request;
}

// A history read's answer as a method's result: its JSON, or the history-unavailable error.
history::JobHistory::Answer history_answer(Answer answer) {
  // The closure owns the Answer, so it stays usable after the handler has returned and the read
  // completes later.
  return [answer = std::move(answer)](std::expected<json, std::string> read) {
    if (!read) return answer(std::unexpected(history_unavailable(read.error())));
    answer(std::move(*read));
  };
}

}  // namespace

// Params are checked before the history, so a malformed request gets the same error whether or not
// a history is kept.
void RpcHandler::get_job_history(const json& params, Answer answer) const {
  auto request = history_page_request(params);
  if (!request) return answer(std::unexpected(request.error()));
  if (!history_) return answer(std::unexpected(history_unavailable(kNotKept)));
  // The strings are moved out of request, which must not be read after this call.
  history_->page(request->limit, std::move(request->before), std::move(request->status),
                 history_answer(std::move(answer)));
}

void RpcHandler::get_job_totals(const json& params, Answer answer) const {
  if (!no_params(params)) return answer(std::unexpected(no_params_expected(params)));
  if (!history_) return answer(std::unexpected(history_unavailable(kNotKept)));
  history_->totals(history_answer(std::move(answer)));
}

}  // namespace engine::server
