// The per-connection pieces that the RPC layer sees: the outgoing queue of a connection and the
// connection context that owns the subscriptions made on it.
//
// OutgoingQueue::push may be called from any thread and never waits for the network; it refuses
// (and closes the connection) while more than kMaxUnsentBytes wait to be sent there. A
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
  // Queues one event notification; false when the connection has gone or is being closed for
  // its backlog.
  virtual bool push(std::shared_ptr<const std::string> text) = 0;
};

struct ConnectionContext {
  std::uint64_t id = 0;  // the connection's number, unique for the life of the daemon
  std::weak_ptr<OutgoingQueue> queue;
  std::set<std::uint64_t> subscriptions;  // ids subscribed here and not yet unsubscribed
};

}  // namespace engine::server
