// The per-connection pieces that the RPC layer sees: the outgoing queue of a connection and the
// connection context that owns the subscriptions made on it.
//
// OutgoingQueue::push may be called from any thread and never waits for the network. A
// ConnectionContext belongs to its connection and is only touched from that connection's
// handlers, which never run concurrently with each other.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace engine::server {

class OutgoingQueue {
 public:
  virtual ~OutgoingQueue() = default;
  // Queues one text message; false when the connection has gone.
  virtual bool push(std::shared_ptr<const std::string> text) = 0;
};

struct ConnectionContext {
  std::uint64_t id = 0;  // the connection's number, unique for the life of the daemon
  std::weak_ptr<OutgoingQueue> queue;
  std::set<std::uint64_t> subscriptions;  // ids subscribed here and not yet unsubscribed
};

}  // namespace engine::server
