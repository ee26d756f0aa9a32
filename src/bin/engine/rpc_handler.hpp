// RpcHandler: the daemon's JSON-RPC methods (getVersion, loadImage, generateThumbnail,
// processImage, cancelProcessing, identify, getState, cancelJob, getThumbnail, getJobHistory,
// getJobTotals), the `event` topic's subscribe and unsubscribe and the `state` topic's
// subscribeState and unsubscribeState.
//
// Handlers run on the server threads and may overlap: they only queue jobs on the job queue
// (which never waits for the engine), take ids from an atomic counter, update the registries
// under their mutexes and read the state board. Nothing here waits: the history's reads are
// deferred methods answered from the history's own thread, and a job request of a connection
// subscribed to the state is answered by the notifier right after it has queued the state
// showing the new job for that connection, so that state arrives before the reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "bin/engine/json_rpc.hpp"
#include "bin/engine/subscriber_registry.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/version.hpp"
#include "lib/history/job_history.hpp"
#include "lib/job_queue.hpp"
#include "lib/state_board.hpp"

namespace engine::server {

class RpcHandler {
 public:
  RpcHandler(std::shared_ptr<JobQueue> jobs, std::shared_ptr<SubscriberRegistry> registry,
             std::shared_ptr<StateBoard> board = nullptr,
             std::shared_ptr<SubscriberRegistry> state_registry = nullptr,
             std::shared_ptr<history::JobHistory> history = nullptr);

  // Registers the five methods, then subscribe and unsubscribe, then (with a state board) the
  // state and history methods.
  void register_with(JsonRpcDispatcher& dispatcher);

  RpcResult get_version(const nlohmann::json& params) const;
  // The job requests answer null once the job is queued; for a connection subscribed to the
  // state, right after the state showing the new job has been handed to it (by the notifier).
  void load_image(const nlohmann::json& params, const ConnectionContext& context,
                  Answer answer) const;
  void generate_thumbnail(const nlohmann::json& params, const ConnectionContext& context,
                          Answer answer) const;
  void process_image(const nlohmann::json& params, const ConnectionContext& context,
                     Answer answer) const;
  // Stops the calling connection's running job and drops its queued ones: true when there was
  // any. One connection never cancels another's work.
  RpcResult cancel_processing(const nlohmann::json& params, const ConnectionContext& context) const;
  // At most kMaxSubscriptionsPerConnection live subscriptions per connection.
  RpcResult subscribe(const nlohmann::json& params, ConnectionContext& context);
  // Removes one of the calling connection's own subscriptions; any other id, another
  // connection's included, is "Invalid subscription." and removes nothing.
  RpcResult unsubscribe(const nlohmann::json& params, ConnectionContext& context);

  RpcResult identify(const nlohmann::json& params, ConnectionContext& context) const;
  RpcResult get_state(const nlohmann::json& params, ConnectionContext& context) const;
  RpcResult subscribe_state(const nlohmann::json& params, ConnectionContext& context);
  // The same for the `state` topic.
  RpcResult unsubscribe_state(const nlohmann::json& params, ConnectionContext& context);
  RpcResult cancel_job(const nlohmann::json& params, ConnectionContext& context) const;
  RpcResult get_thumbnail(const nlohmann::json& params) const;
  // Answered from the history's thread.
  void get_job_history(const nlohmann::json& params, Answer answer) const;
  void get_job_totals(const nlohmann::json& params, Answer answer) const;

  // Removes the subscriptions still recorded for a connection that has closed.
  void connection_closed(ConnectionContext& context);

 private:
  // Decodes the params of a job request, queues the job for the engine worker and answers null.
  template <class Message>
  void queue_job(const nlohmann::json& params, const ConnectionContext& context,
                 std::string_view what, Answer answer) const;

  // Refused (the limit error) when the connection has as many subscriptions as it may.
  std::optional<RpcError> subscription_refused(ConnectionContext& context) const;

  std::shared_ptr<JobQueue> jobs_;
  std::shared_ptr<SubscriberRegistry> registry_;
  std::shared_ptr<StateBoard> board_;
  std::shared_ptr<SubscriberRegistry> state_registry_;
  std::shared_ptr<history::JobHistory> history_;
  std::atomic<std::uint64_t> next_subscription_id_{0};
};

}  // namespace engine::server
