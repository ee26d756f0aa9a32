// RpcHandler: the daemon's JSON-RPC methods (getVersion, loadImage, generateThumbnail,
// processImage, cancelProcessing) and the `event` topic's subscribe and unsubscribe.
//
// Handlers run on the server threads and may overlap: they only queue jobs on the job queue
// (which never waits for the engine), take ids from an atomic counter and update the registry
// under its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "bin/engine/json_rpc.hpp"
#include "bin/engine/subscriber_registry.hpp"
#include "lib/job_queue.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/version.hpp"

namespace engine::server {

class RpcHandler {
 public:
  RpcHandler(std::shared_ptr<JobQueue> jobs, std::shared_ptr<SubscriberRegistry> registry);

  // Registers the five methods, then subscribe and unsubscribe, in that order.
  void register_with(JsonRpcDispatcher& dispatcher);

  RpcResult get_version(const nlohmann::json& params) const;
  RpcResult load_image(const nlohmann::json& params, const ConnectionContext& context) const;
  RpcResult generate_thumbnail(const nlohmann::json& params,
                               const ConnectionContext& context) const;
  RpcResult process_image(const nlohmann::json& params, const ConnectionContext& context) const;
  // Stops the calling connection's running job and drops its queued ones: true when there was
  // any. One connection never cancels another's work.
  RpcResult cancel_processing(const nlohmann::json& params, const ConnectionContext& context) const;
  // At most kMaxSubscriptionsPerConnection live subscriptions per connection.
  RpcResult subscribe(const nlohmann::json& params, ConnectionContext& context);
  RpcResult unsubscribe(const nlohmann::json& params, ConnectionContext& context);

  // Removes the subscriptions still recorded for a connection that has closed.
  void connection_closed(ConnectionContext& context);

 private:
  // Decodes the params of a job request, queues the job for the engine worker and answers null.
  template <class Message>
  RpcResult queue_job(const nlohmann::json& params, const ConnectionContext& context,
                      std::string_view what) const;

  std::shared_ptr<JobQueue> jobs_;
  std::shared_ptr<SubscriberRegistry> registry_;
  std::atomic<std::uint64_t> next_subscription_id_{0};
};

}  // namespace engine::server
