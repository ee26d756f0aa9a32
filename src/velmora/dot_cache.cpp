/*
 * Decides under one mutex whether a caller computes a tile, computes and stores it, or copies it.
 * The caller that gets kFill must write the dots and then call publish; those asking before that
 * get kCompute instead of waiting.
 */
#include "velmora/dot_cache.hpp"

namespace engine::velmora {

DotCache::Lease DotCache::acquire(std::uint64_t block, unsigned parity, std::uint64_t region,
                                  std::size_t rows, std::size_t width) {
  std::lock_guard lock(mutex_);
  const Key key{block, parity, region};
  const auto found = tiles_.find(key);
  if (found == tiles_.end()) {
    const std::size_t bytes = rows * width;
    if (users_ < 2 || held_ + bytes > budget_) return {};
    auto tile = std::make_shared<Tile>();
    tile->dots.resize(bytes);
    tile->users_left = users_ - 1;
    held_ += bytes;
    tiles_.emplace(key, tile);
    return {Role::kFill, std::move(tile)};
  }
  std::shared_ptr<Tile> tile = found->second;
  const Role role = tile->ready ? Role::kRead : Role::kCompute;
  // A kCompute answer uses up a turn too: with 4 users the filler leaves 3, and the third later
  // call removes the tile.
  if (--tile->users_left == 0) {
    held_ -= tile->dots.size();
    tiles_.erase(found);  // the last user still holds it while it reads
  }
  if (role == Role::kCompute) return {};
  return {role, std::move(tile)};
}

void DotCache::publish(const std::shared_ptr<Tile>& tile) {
  std::lock_guard lock(mutex_);
  tile->ready = true;
}

std::size_t DotCache::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace engine::velmora
