// RpcHandler: the daemon's JSON-RPC methods (getVersion, loadImage, generateThumbnail,
// processImage) and the `event` topic's subscribe and unsubscribe.
//
// Handlers run on the server threads and may overlap: they only queue messages on the unbounded
// message channel, take ids from an atomic counter and update the registry under its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "bin/engine/json_rpc.hpp"
#include "bin/engine/subscriber_registry.hpp"
#include "lib/base/channel.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/version.hpp"

namespace engine::server {

class RpcHandler {
 public:
  RpcHandler(Sender<EngineMessage> messages, std::shared_ptr<SubscriberRegistry> registry);

  // Registers the four methods, then subscribe and unsubscribe, in that order.
  void register_with(JsonRpcDispatcher& dispatcher);

  RpcResult get_version(const nlohmann::json& params) const;
  RpcResult load_image(const nlohmann::json& params) const;
  RpcResult generate_thumbnail(const nlohmann::json& params) const;
  RpcResult process_image(const nlohmann::json& params) const;
  // At most kMaxSubscriptionsPerConnection live subscriptions per connection.
  RpcResult subscribe(const nlohmann::json& params, ConnectionContext& context);
  RpcResult unsubscribe(const nlohmann::json& params, ConnectionContext& context);

  // Removes the subscriptions still recorded for a connection that has closed.
  void connection_closed(ConnectionContext& context);

 private:
  // Decodes the params of a job request, queues the job for the engine worker and answers null.
  template <class Message>
  RpcResult queue_job(const nlohmann::json& params, std::string_view what) const;

  Sender<EngineMessage> messages_;
  std::shared_ptr<SubscriberRegistry> registry_;
  std::atomic<std::uint64_t> next_subscription_id_{0};
};

}  // namespace engine::server
