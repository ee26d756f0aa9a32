// ResultSlot: the cell through which one finished region passes from its worker to the bitmap
// writer.
//
// Created empty per region; a worker fills it once (or abandons it when the region could not
// be processed); the bitmap writer waits on it and takes the region out. Guarded by its own
// mutex, with a condition variable so that the writer sleeps rather than spins while it waits.
// Safe to use from any threads.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "velmora/region.hpp"

namespace engine::velmora {

class ResultSlot {
 public:
  // Stores the finished region (dropping anything the slot held) and wakes the writer.
  void fill(Region region) {
    {
      std::lock_guard lock(mutex_);
      region_ = std::move(region);
    }
    ready_.notify_one();
  }

  // Marks the region as never coming (its job has failed) and wakes the writer.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    ready_.notify_one();
  }

  // Waits until the slot is filled or abandoned; takes the region out, or nullopt if abandoned.
  std::optional<Region> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return region_.has_value() || abandoned_; });
    if (!region_) return std::nullopt;
    std::optional<Region> taken = std::move(region_);
    region_.reset();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Region> region_;
  bool abandoned_ = false;
};

}  // namespace engine::velmora
