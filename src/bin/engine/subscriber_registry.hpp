// SubscriberRegistry: every live subscription to one topic (`event` or `state`), by
// subscription id, with who subscribed (for the `state` topic, whose content depends on it).
//
// Shared by all connections and the event notifier; one mutex guards the map. Insertions and
// removals hold it for one map operation, the notifier for one fan-out of one event.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "bin/engine/connection.hpp"

namespace engine::server {

class SubscriberRegistry {
 public:
  void insert(std::uint64_t id, std::weak_ptr<OutgoingQueue> queue,
              std::shared_ptr<const ClientIdentity> identity = nullptr);
  // True when an entry was there and has been removed. Callers check that the id is the
  // calling connection's own first.
  bool remove(std::uint64_t id);
  std::size_t size() const;

  // Calls `visit` for every subscriber with the registry locked.
  void for_each(const std::function<void(std::uint64_t, OutgoingQueue&)>& visit) const;
  // The same with the subscriber's identity (null when none was given); only subscription
  // `only` when set.
  using Visit = std::function<void(std::uint64_t, OutgoingQueue&, const ClientIdentity*)>;
  void for_each_with_identity(const Visit& visit,
                              std::optional<std::uint64_t> only = std::nullopt) const;

 private:
  struct Entry {
    std::weak_ptr<OutgoingQueue> queue;
    std::shared_ptr<const ClientIdentity> identity;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> subscribers_;
};

}  // namespace engine::server
