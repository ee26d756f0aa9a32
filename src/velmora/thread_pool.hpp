// ThreadPool: the per-job pool that processes the regions of every swath in parallel, writes
// them, strictly in cutting order, into the head bitmaps, and compresses the head bitmaps'
// frames block by block on the same threads.
//
// N worker threads take work from one queue: compression blocks first (a BlockExecutor task,
// one 64 KiB block each), then regions, on which they run the swath's operations. One bitmap
// writer thread takes the regions' result slots from the writer queue in the order they were
// queued, waits on each slot, and appends the region to the BitmapSink it owns; on the fast path
// the sink's frames post their blocks back to the pool, and the writer runs queued blocks itself
// while it waits for its frames. Preferring blocks keeps the compressed frames close behind the
// regions, so the memory of blocks in flight stays bounded (each frame bounds its own). An
// in-flight counter bounds the regions queued at once (back-pressure). A region's buffers are
// made only when a worker starts it, and a worker starts a region only while fewer than
// 2·N + 2 regions before it in cutting order are still unwritten, so the buffers alive at once
// are bounded whatever the swath height. A failure ends the job soundly: a write or flush error
// of the bitmap writer, a failed block, or an operation that throws, stops the pool (and its
// stop token, which the frames' blocks check); wait_for_capacity, submit and shutdown then
// return that first error, remaining regions are dropped without being processed, and shutdown
// (or dropping the pool) still ends every thread.
//
// wait_for_capacity, submit and shutdown are called by one manager thread; they serialise on
// the pool lock, which the workers and the writer never take. post and run_one (the
// BlockExecutor) may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "lib/base/channel.hpp"
#include "lib/base/error.hpp"
#include "velmora/bitmap_sink.hpp"
#include "velmora/metadata_message.hpp"
#include "velmora/operation.hpp"
#include "velmora/result_slot.hpp"
#include "zorvane_container/block_executor.hpp"
#include "zorvane_container/parallel_frame_compressor.hpp"

namespace engine::velmora {

class ThreadPool final : public zorvane::BlockExecutor {
 public:
  // Makes the bitmap writer's sink once the pool exists: its frames post their blocks to the
  // pool and stop at the pool's stop token.
  using SinkMaker = std::function<std::expected<BitmapSink, EngineError>(zorvane::BlockExecutor&,
                                                                         std::stop_token)>;

  // Starts `worker_count` workers (0: the number of logical processors) and the bitmap writer,
  // which takes sole ownership of the sink. The writer sends SwathFinished on `metadata` and the
  // index of each swath it starts on `swaths`.
  static std::expected<std::unique_ptr<ThreadPool>, EngineError> create(
      SinkMaker make_sink, MetadataSender metadata, SwathIndexSender swaths,
      std::size_t worker_count = 0);
  // The same with a sink made beforehand (head files only, no frames).
  static std::expected<std::unique_ptr<ThreadPool>, EngineError> create(
      BitmapSink sink, MetadataSender metadata, SwathIndexSender swaths,
      std::size_t worker_count = 0);

  struct Private {};
  explicit ThreadPool(Private) {}

  // Stops the pool if shutdown() was not called: unprocessed regions are dropped.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t worker_count() const { return worker_count_; }
  std::uint64_t in_flight() const { return in_flight_.load(); }

  // Returns once no more than 2·N regions are in flight (polling every 10 ms), or the pool's
  // error once it has failed.
  std::expected<void, EngineError> wait_for_capacity();

  // Cuts swath `swath` of `height` rows into regions of at most 512 rows and queues them for
  // the workers and, in the same order, for the bitmap writer. Returns the pool's error, without
  // queueing anything, once it has failed.
  std::expected<void, EngineError> submit(std::uint64_t swath, std::shared_ptr<const SwathJob> job,
                                          std::uint64_t height);

  // Stops the job as a failure does, with `Cancelled`: regions not yet started are dropped and
  // wait_for_capacity, submit and shutdown return Cancelled (or an earlier error). Any thread.
  void cancel();

  // Closes the writer queue and waits for the writer, which takes every queued region as the
  // workers finish it, then completes the head bitmaps (their frames' last blocks included) and
  // drops them (closing the files); then stops the workers. Returns the first error of the job,
  // if any. Calling it again returns the same result.
  std::expected<void, EngineError> shutdown();

  // What the frames' block tasks took; complete once shutdown() has returned.
  const zorvane::BlockTaskFigures& block_task_figures() const { return block_figures_; }

  // BlockExecutor: blocks go before regions in the workers' queue.
  void post(Task task) override;
  bool run_one() override;

 private:
  struct Work {
    Region region;  // without buffers until a worker starts it
    std::shared_ptr<const SwathJob> job;
    std::shared_ptr<ResultSlot> slot;
    std::uint64_t sequence;  // position in cutting order over the whole job
  };
  void record_failure(EngineError error);
  // Sets the stopping flag (and the stop token) and wakes the workers waiting for admission.
  void set_stopping();
  // Whether the oldest queued region may have its buffers now (under the queue lock).
  bool region_admitted() const;
  void region_written();
  std::optional<EngineError> failure() const;
  void run_worker();
  void process(Work& work);
  std::expected<void, EngineError> run_writer(BitmapSink sink, MetadataSender metadata,
                                              const Receiver<std::shared_ptr<ResultSlot>>& queue,
                                              SwathIndexSender swaths);
  void stop_threads();

  std::mutex pool_lock_;
  std::size_t worker_count_ = 0;
  std::vector<std::thread> workers_;  // index order
  Sender<std::shared_ptr<ResultSlot>> writer_queue_;
  std::thread writer_;
  std::atomic<std::uint64_t> in_flight_{0};
  bool shut_down_ = false;
  std::uint64_t next_sequence_ = 0;          // under the pool lock
  zorvane::BlockTaskFigures block_figures_;  // set by the writer as it ends

  // The workers' queue: blocks to compress, regions in cutting order, and the regions written
  // so far, for admitting regions to their buffers.
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Task> blocks_;
  std::deque<std::unique_ptr<Work>> regions_;
  std::uint64_t written_ = 0;
  bool workers_done_ = false;

  // Set when the job has failed or the pool is dropped early: workers skip what is left, and
  // the frames' blocks see the stop.
  std::atomic<bool> stopping_{false};
  std::stop_source stop_source_;
  mutable std::mutex failure_mutex_;
  std::optional<EngineError> failure_;  // the first error of the job
};

}  // namespace engine::velmora
