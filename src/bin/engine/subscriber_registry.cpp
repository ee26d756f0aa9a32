/*
 * Maps subscription ids to weakly held queues, so an entry never keeps its connection alive; each
 * visit takes a strong reference just for its call.
 */
#include "bin/engine/subscriber_registry.hpp"

namespace engine::server {

void SubscriberRegistry::insert(std::uint64_t id, std::weak_ptr<OutgoingQueue> queue,
                                std::shared_ptr<const ClientIdentity> identity) {
  std::lock_guard lock(mutex_);
  // An id already present gets the new queue and identity instead of being refused.
  subscribers_.insert_or_assign(id, Entry{std::move(queue), std::move(identity)});
}

bool SubscriberRegistry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return subscribers_.erase(id) > 0;
}

std::size_t SubscriberRegistry::size() const {
  std::lock_guard lock(mutex_);
  // Counts entries whose queue has expired but which nobody has removed yet.
  return subscribers_.size();
}

void SubscriberRegistry::for_each(
    const std::function<void(std::uint64_t, OutgoingQueue&)>& visit) const {
  // Held while `visit` runs, and not recursive: `visit` must not call back into this registry.
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : subscribers_) {
    // A connection that has gone is skipped silently; its clean-up removes the entry.
    if (auto queue = entry.queue.lock()) visit(id, *queue);
  }
}

void SubscriberRegistry::for_each_with_identity(const Visit& visit,
                                                std::optional<std::uint64_t> only) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : subscribers_) {
    // With ids 3, 7 and 9 and `only` 7, just 7 is visited; an unknown id visits nothing.
    if (only && id != *only) continue;
    if (auto queue = entry.queue.lock()) visit(id, *queue, entry.identity.get());
  }
}

}  // namespace engine::server
