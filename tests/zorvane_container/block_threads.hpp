// BlockThreads: a plain BlockExecutor for the tests, `count` threads taking tasks from one
// queue (0 threads: only the callers of run_one() run them). Counts the tasks that ran and the
// most that were queued at once. Thread-safe, as BlockExecutor requires.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zorvane_container/block_executor.hpp"

namespace zorvane::testing {

class BlockThreads final : public BlockExecutor {
 public:
  explicit BlockThreads(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          Task task;
          {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
            if (tasks_.empty()) return;
            task = take();
          }
          task();
        }
      });
    }
  }
  ~BlockThreads() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      tasks_.clear();
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  void post(Task task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      most_queued_ = std::max(most_queued_, tasks_.size());
    }
    changed_.notify_one();
  }
  bool run_one() override {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return false;
      task = take();
    }
    task();
    return true;
  }

  std::size_t ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  std::size_t most_queued() const {
    std::lock_guard lock(mutex_);
    return most_queued_;
  }

 private:
  Task take() {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    ++ran_;
    return task;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::size_t ran_ = 0;
  std::size_t most_queued_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace zorvane::testing
