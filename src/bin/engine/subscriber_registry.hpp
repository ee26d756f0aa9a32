// SubscriberRegistry: every live subscription to the `event` topic, by subscription id.
//
// Shared by all connections and the event notifier; one mutex guards the map. Insertions and
// removals hold it for one map operation, the notifier for one fan-out of one event.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "bin/engine/connection.hpp"

namespace engine::server {

class SubscriberRegistry {
 public:
  void insert(std::uint64_t id, std::weak_ptr<OutgoingQueue> queue);
  // True when an entry was there and has been removed, whichever connection made it.
  bool remove(std::uint64_t id);
  bool contains(std::uint64_t id) const;
  std::size_t size() const;

  // Calls `visit` for every subscriber with the registry locked.
  void for_each(const std::function<void(std::uint64_t, OutgoingQueue&)>& visit) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<OutgoingQueue>> subscribers_;
};

}  // namespace engine::server
