#include "bin/engine/rpc_handler.hpp"

#include "bin/engine/params_decoder.hpp"
#include "lib/base/log.hpp"

namespace engine::server {
namespace {

using nlohmann::json;

bool no_params(const json& params) {
  return params.is_null() || (params.is_array() && params.empty());
}

RpcError no_params_expected(const json& params) {
  return {kInvalidParams, "Invalid parameters: No parameters were expected",
          json(params.dump(-1, ' ', false, json::error_handler_t::replace))};
}

RpcError invalid_params(const std::string& description) {
  return {kInvalidParams, "Invalid params: " + description + ".", std::nullopt};
}

}  // namespace

RpcHandler::RpcHandler(std::shared_ptr<JobQueue> jobs, std::shared_ptr<SubscriberRegistry> registry)
    : jobs_(std::move(jobs)), registry_(std::move(registry)) {}

void RpcHandler::register_with(JsonRpcDispatcher& dispatcher) {
  dispatcher.register_method("getVersion",
                             [this](const json& p, ConnectionContext&) { return get_version(p); });
  dispatcher.register_method(
      "loadImage", [this](const json& p, ConnectionContext& c) { return load_image(p, c); });
  dispatcher.register_method("generateThumbnail", [this](const json& p, ConnectionContext& c) {
    return generate_thumbnail(p, c);
  });
  dispatcher.register_method(
      "processImage", [this](const json& p, ConnectionContext& c) { return process_image(p, c); });
  dispatcher.register_method("cancelProcessing", [this](const json& p, ConnectionContext& c) {
    return cancel_processing(p, c);
  });
  dispatcher.register_method(
      "subscribe", [this](const json& p, ConnectionContext& c) { return subscribe(p, c); });
  dispatcher.register_method(
      "unsubscribe", [this](const json& p, ConnectionContext& c) { return unsubscribe(p, c); });
}

RpcResult RpcHandler::get_version(const json& params) const {
  if (!no_params(params)) return std::unexpected(no_params_expected(params));
  return json(kEngineVersion);
}

template <class Message>
RpcResult RpcHandler::queue_job(const json& params, const ConnectionContext& context,
                                std::string_view what) const {
  auto decoded = decode_params<Message>(params);
  if (!decoded) return std::unexpected(invalid_params(decoded.error()));
  auto queued = jobs_->push(context.id, std::move(*decoded));
  if (!queued && queued.error() == JobQueue::Refusal::kTooManyJobs) {
    return std::unexpected(RpcError{
        kTooManyJobs, fmt::format("Too many queued jobs (limit {})", JobQueue::kMaxJobsPerOwner),
        std::nullopt});
  }
  if (!queued) log::warn(log::kEngineTarget, "Failed to send message to {}", what);
  return json(nullptr);
}

RpcResult RpcHandler::load_image(const json& params, const ConnectionContext& context) const {
  return queue_job<LoadImage>(params, context, "load image");
}

RpcResult RpcHandler::generate_thumbnail(const json& params,
                                         const ConnectionContext& context) const {
  return queue_job<GenerateThumbnail>(params, context, "generate thumbnail");
}

RpcResult RpcHandler::process_image(const json& params, const ConnectionContext& context) const {
  return queue_job<ProcessImage>(params, context, "process image");
}

RpcResult RpcHandler::cancel_processing(const json& params,
                                        const ConnectionContext& context) const {
  if (!no_params(params)) return std::unexpected(no_params_expected(params));
  return json(jobs_->cancel(context.id));
}

RpcResult RpcHandler::subscribe(const json& params, ConnectionContext& context) {
  if (!no_params(params)) return std::unexpected(no_params_expected(params));
  if (context.subscriptions.size() >= kMaxSubscriptionsPerConnection) {
    // Another connection may have removed some of them: forget those before refusing.
    std::erase_if(context.subscriptions,
                  [&](std::uint64_t id) { return !registry_->contains(id); });
    if (context.subscriptions.size() >= kMaxSubscriptionsPerConnection) {
      return std::unexpected(
          RpcError{kLimitExceeded,
                   fmt::format("Too many subscriptions (limit {})", kMaxSubscriptionsPerConnection),
                   std::nullopt});
    }
  }
  const std::uint64_t id = next_subscription_id_.fetch_add(1);
  registry_->insert(id, context.queue);
  context.subscriptions.insert(id);
  return json(id);
}

RpcResult RpcHandler::unsubscribe(const json& params, ConnectionContext& context) {
  const RpcError expected_id{kInvalidParams, "Expected subscription id.", std::nullopt};
  if (!params.is_array() || params.size() != 1) return std::unexpected(expected_id);
  const json& id = params[0];
  if (id.is_string()) {
    // String ids are never issued, so they never match a subscription.
    return std::unexpected(RpcError{kInvalidParams, "Invalid subscription.", std::nullopt});
  }
  if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<std::int64_t>() >= 0)) {
    return std::unexpected(expected_id);
  }
  const auto value = id.get<std::uint64_t>();
  context.subscriptions.erase(value);
  if (!registry_->remove(value)) {
    return std::unexpected(RpcError{kInvalidParams, "Invalid subscription.", std::nullopt});
  }
  return json(true);
}

void RpcHandler::connection_closed(ConnectionContext& context) {
  for (std::uint64_t id : context.subscriptions) registry_->remove(id);
  context.subscriptions.clear();
}

}  // namespace engine::server
