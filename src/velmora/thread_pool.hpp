// ThreadPool: the per-job pool that processes the regions of every swath in parallel and
// writes them, strictly in cutting order, into the head bitmaps.
//
// N worker threads take regions from the worker queue and run the swath's operations on them;
// one bitmap writer thread takes the regions' result slots from the writer queue in the order
// they were queued, waits on each slot, and appends the region to the BitmapSink it owns. An
// in-flight counter bounds the regions queued at once (back-pressure). A region's buffers are
// made only when a worker starts it, and a worker starts a region only while fewer than
// 2·N + 2 regions before it in cutting order are still unwritten, so the buffers alive at once
// are bounded whatever the swath height. A failure ends the job
// soundly: a write or flush error of the bitmap writer, or an operation that throws, stops the
// pool; wait_for_capacity, submit and shutdown then return that first error, remaining regions
// are dropped without being processed, and shutdown (or dropping the pool) still ends every
// thread.
//
// wait_for_capacity, submit and shutdown are called by one manager thread; they serialise on
// the pool lock, which the workers and the writer never take.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/base/channel.hpp"
#include "lib/base/error.hpp"
#include "velmora/bitmap_sink.hpp"
#include "velmora/metadata_message.hpp"
#include "velmora/operation.hpp"
#include "velmora/result_slot.hpp"

namespace engine::velmora {

class ThreadPool {
 public:
  // Starts `worker_count` workers (0: the number of logical processors) and the bitmap writer,
  // which takes sole ownership of `sink`. The writer sends SwathFinished on `metadata` and the
  // index of each swath it starts on `swaths`.
  static std::expected<std::unique_ptr<ThreadPool>, EngineError> create(
      BitmapSink sink, MetadataSender metadata, SwathIndexSender swaths,
      std::size_t worker_count = 0);

  struct Private {};
  explicit ThreadPool(Private) {}

  // Stops the pool if shutdown() was not called: unprocessed regions are dropped.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t worker_count() const { return workers_.size(); }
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

  // Lets the workers finish every queued region, stops them, closes the writer queue and waits
  // for the writer, which flushes the head bitmaps and drops them (closing the files). Returns
  // the first error of the job, if any. Calling it again returns the same result.
  std::expected<void, EngineError> shutdown();

 private:
  struct Work {
    Region region;  // without buffers until a worker starts it
    std::shared_ptr<const SwathJob> job;
    std::shared_ptr<ResultSlot> slot;
    std::uint64_t sequence;  // position in cutting order over the whole job
  };
  // A region to process, or (null) the order to stop.
  using WorkerMessage = std::unique_ptr<Work>;

  void record_failure(EngineError error);
  // Sets the stopping flag and wakes the workers waiting for admission.
  void set_stopping();
  // Waits until the region `sequence` may have its buffers (or the pool is stopping; then false).
  bool admit(std::uint64_t sequence);
  void region_written();
  std::optional<EngineError> failure() const;
  void run_worker(const Receiver<WorkerMessage>& queue);
  std::expected<void, EngineError> run_writer(BitmapSink sink, MetadataSender metadata,
                                              const Receiver<std::shared_ptr<ResultSlot>>& queue,
                                              SwathIndexSender swaths);
  void stop_threads();

  std::mutex pool_lock_;
  std::vector<std::thread> workers_;  // index order
  Sender<WorkerMessage> worker_queue_;
  Sender<std::shared_ptr<ResultSlot>> writer_queue_;
  std::thread writer_;
  std::atomic<std::uint64_t> in_flight_{0};
  bool shut_down_ = false;
  std::uint64_t next_sequence_ = 0;  // under the pool lock

  // Regions written so far, for admitting regions to their buffers.
  std::mutex admission_mutex_;
  std::condition_variable admission_;
  std::uint64_t written_ = 0;

  // Set when the job has failed or the pool is dropped early: workers skip what is left.
  std::atomic<bool> stopping_{false};
  mutable std::mutex failure_mutex_;
  std::optional<EngineError> failure_;  // the first error of the job
};

}  // namespace engine::velmora
