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
#include <mutex>
#include <set>
#include <string>

#include "lib/base/engine_state.hpp"

namespace engine::server {

class OutgoingQueue {
 public:
  virtual ~OutgoingQueue() = default;
  // Queues one text (a notification, or the reply of a deferred method); false when the
  // connection has gone or is being closed for its backlog.
  virtual bool push(std::shared_ptr<const std::string> text) = 0;
};

// Who a connection says it is (identify): read by the notifier for every state it sends there,
// written once by the connection's identify; its own mutex guards it.
class ClientIdentity {
 public:
  explicit ClientIdentity(std::uint64_t connection) : connection_(connection) {}
  // False when the connection has already said who it is.
  bool set(std::string name, std::string client_id) {
    std::lock_guard lock(mutex_);
    if (identified_) return false;
    identified_ = true;
    name_ = std::move(name);
    client_id_ = std::move(client_id);
    return true;
  }
  StateViewer viewer() const {
    std::lock_guard lock(mutex_);
    return StateViewer{connection_, client_id_};
  }
  // The name records carry: the client's name, or "connection N".
  JobOwner owner() const {
    std::lock_guard lock(mutex_);
    return JobOwner{connection_, client_id_,
                    name_.empty() ? "connection " + std::to_string(connection_) : name_};
  }

 private:
  const std::uint64_t connection_;
  mutable std::mutex mutex_;
  bool identified_ = false;
  std::string name_;
  std::string client_id_;
};

struct ConnectionContext {
  std::uint64_t id = 0;  // the connection's number, unique for the life of the daemon
  std::weak_ptr<OutgoingQueue> queue;
  std::set<std::uint64_t> subscriptions;        // `event` ids subscribed here and not unsubscribed
  std::set<std::uint64_t> state_subscriptions;  // the same for the `state` topic
  std::shared_ptr<ClientIdentity> identity;     // made on first use
};

}  // namespace engine::server
