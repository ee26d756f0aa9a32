#include "bin/engine/subscriber_registry.hpp"

namespace engine::server {

void SubscriberRegistry::insert(std::uint64_t id, std::weak_ptr<OutgoingQueue> queue) {
  std::lock_guard lock(mutex_);
  subscribers_.insert_or_assign(id, std::move(queue));
}

bool SubscriberRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return subscribers_.erase(id) > 0;
}

bool SubscriberRegistry::contains(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return subscribers_.contains(id);
}

std::size_t SubscriberRegistry::size() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void SubscriberRegistry::for_each(
    const std::function<void(std::uint64_t, OutgoingQueue&)>& visit) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, weak] : subscribers_) {
    // A connection that has gone is skipped silently; its clean-up removes the entry.
    if (auto queue = weak.lock()) visit(id, *queue);
  }
}

}  // namespace engine::server
