/*
 * Runs queued callables on a fixed set of threads, with one mutex guarding both queues, the flags,
 * the observer and the failure. submit() and post() append under the lock and wake one worker;
 * run_worker() moves the front entry out and releases the lock before calling it, so a running
 * item may itself call submit(), post() or fail(). Ending has two steps: stopping_ closes the work
 * queue alone, while shut_down_ closes the block queue and ends the workers.
 */
#include "velmora/thread_pool.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "lib/base/log.hpp"
#include "lib/base/processors.hpp"
#include "velmora/util.hpp"

namespace engine::velmora {
namespace {

constexpr std::string_view kPoolTarget = "engine::velmora::thread_pool";

}  // namespace

std::expected<std::unique_ptr<ThreadPool>, EngineError> ThreadPool::create(
    std::size_t worker_count) {
  auto pool = std::make_unique<ThreadPool>(Private{});
  const std::size_t n = worker_count != 0 ? worker_count : logical_processors();
  pool->worker_count_ = n;
  ThreadPool* self = pool.get();
  try {
    pool->workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The raw pointer stays valid after the return, since moving the unique_ptr does not move
      // the pool, and the destructor joins the threads before the members go.
      pool->workers_.emplace_back([self] { self->run_worker(); });
    }
  } catch (const std::system_error& e) {
    // The destructor ends the workers that did start.
    return std::unexpected(RuntimeError::processing_failed(
        fmt::format("a thread of the worker pool could not be started: {}", e.what())));
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  // The stop token is requested before the joins, so running tasks that watch it can end early.
  stop();
  stop_workers();
}

void ThreadPool::submit(Work work) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      work_.push_back(std::move(work));
      queued = true;
    }
  }
  // Otherwise the work is dropped as it goes out of scope, outside the lock.
  if (queued) changed_.notify_one();
}

void ThreadPool::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;  // nobody waits for it any more
    blocks_.push_back(std::move(task));
  }
  changed_.notify_one();
}

// Lets the calling thread run the oldest queued block itself. False means that none was queued,
// not that the posted blocks have finished.
bool ThreadPool::run_one() {
  Task task;
  BlockObserver* observer;
  {
    std::lock_guard lock(mutex_);
    if (blocks_.empty()) return false;
    task = std::move(blocks_.front());
    blocks_.pop_front();
    observer = observer_;
  }
  run_block(task, observer);
  return true;
}

void ThreadPool::fail(EngineError error) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(error);
  }
  // stop() locks mutex_ again, and a std::mutex is not recursive, so the scope above must have
  // closed.
  stop();
}

void ThreadPool::cancel() { fail(RuntimeError::cancelled()); }

std::optional<EngineError> ThreadPool::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void ThreadPool::set_block_observer(BlockObserver* observer) {
  std::lock_guard lock(mutex_);
  observer_ = observer;
}

std::expected<void, EngineError> ThreadPool::shutdown() {
  stop_workers();
  if (auto error = failure()) return std::unexpected(std::move(*error));
  return {};
}

void ThreadPool::stop() {
  std::deque<Work> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(work_);
  }
  // Outside the lock: whoever watches the token (or a dropped item's destructor) may call back.
  stop_source_.request_stop();
  dropped.clear();
}

// Must not run on a worker, which would then join itself. The dropped entries are destroyed at the
// return, with the lock released and the workers ended.
void ThreadPool::stop_workers() {
  std::deque<Task> dropped_blocks;
  std::deque<Work> dropped_work;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped_blocks.swap(blocks_);
    dropped_work.swap(work_);
  }
  changed_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ThreadPool::run_worker() {
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return shut_down_ || !blocks_.empty() || !work_.empty(); });
    if (shut_down_) return;
    if (!blocks_.empty()) {
      Task task = std::move(blocks_.front());
      blocks_.pop_front();
      BlockObserver* observer = observer_;
      lock.unlock();
      run_block(task, observer);
      continue;
    }
    Work work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    run_work(work);
  }
}

void ThreadPool::run_block(const Task& task, BlockObserver* observer) {
  if (observer) {
    observer->run(task);
  } else {
    task();
  }
}

void ThreadPool::run_work(Work& work) {
  // An exception leaving the thread function would call std::terminate, so it becomes the pool's
  // failure instead.
  try {
    work();
  } catch (...) {
    const std::string what = describe_exception(std::current_exception());
    log::error(kPoolTarget, "A work item failed: {}", what);
    fail(RuntimeError::processing_failed(fmt::format("a work item failed: {}", what)));
  }
}

}  // namespace engine::velmora
