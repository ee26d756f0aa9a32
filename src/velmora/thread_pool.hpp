// ThreadPool: the per-job worker threads, which run two kinds of work from one queue: the
// compression blocks of the head files' frames (it is their BlockExecutor) and work items (a
// region each, in the job), blocks first, so that the frames stay close behind the regions and
// the memory of blocks in flight stays bounded. It knows nothing of what a work item does.
//
// The pool also holds the job's failure: the first error reported by anyone (fail(), cancel(),
// or a work item that throws) stops it. Stopping requests its stop token, which the frames'
// blocks and the region writer watch, and drops every queued work item unrun (dropping an item
// is how its owner learns that it will never run); blocks keep running until shutdown, since
// the frames wait for each block they posted. Work submitted once the pool is stopping is
// dropped at once. shutdown() (or dropping the pool) drops whatever is still queued and ends
// every worker.
//
// Thread-safety: every member may be called from any thread, except shutdown() and the
// destructor, which the owner calls once nothing else uses the pool (its region writer gone).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "lib/base/error.hpp"
#include "zorvane_container/block_executor.hpp"

namespace engine::velmora {

class ThreadPool final : public zorvane::BlockExecutor {
 public:
  // One work item. Dropped unrun once the pool is stopping; an item whose owner must learn of
  // that does so in its destructor.
  using Work = std::move_only_function<void()>;

  // Runs each block task, on the thread that runs it: run(task) calls task() once. What a
  // benchmark installs to time the blocks; jobs run without one.
  class BlockObserver {
   public:
    virtual void run(const Task& task) = 0;

   protected:
    ~BlockObserver() = default;
  };

  // Starts `worker_count` workers (0: one per processor this process may use).
  static std::expected<std::unique_ptr<ThreadPool>, EngineError> create(
      std::size_t worker_count = 0);

  struct Private {};
  explicit ThreadPool(Private) {}
  // Stops the pool (without an error) and ends every worker.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t worker_count() const { return worker_count_; }

  // Queues `work` behind the queued blocks; drops it if the pool is stopping or shut down.
  // May throw std::bad_alloc.
  void submit(Work work);

  // BlockExecutor: blocks go before work items.
  void post(Task task) override;
  bool run_one() override;

  // Records `error` as the job's failure unless one is recorded already, and stops the pool.
  void fail(EngineError error);
  // fail(Cancelled).
  void cancel();
  // Stops the pool without an error: what its owner does when it drops the job early.
  void stop();
  // The first error of the job, if any.
  std::optional<EngineError> failure() const;
  // Requested once the pool stops (a failure, or the pool dropped).
  std::stop_token stop_token() const { return stop_source_.get_token(); }

  // Lets `observer` (or nobody, with null) run the block tasks from now on. It must outlive its
  // use, that is the pool's shutdown or a later call.
  void set_block_observer(BlockObserver* observer);

  // Drops the queued work and blocks, ends the workers and returns the first error of the job,
  // if any. Calling it again returns the same result.
  std::expected<void, EngineError> shutdown();

 private:
  void run_worker();
  void run_block(const Task& task, BlockObserver* observer);
  void run_work(Work& work);
  void stop_workers();

  std::size_t worker_count_ = 0;
  std::vector<std::thread> workers_;  // index order
  std::stop_source stop_source_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> blocks_;
  std::deque<Work> work_;
  BlockObserver* observer_ = nullptr;
  bool stopping_ = false;               // work items are dropped
  bool shut_down_ = false;              // blocks are dropped too, and the workers end
  std::optional<EngineError> failure_;  // the first error of the job
};

}  // namespace engine::velmora
