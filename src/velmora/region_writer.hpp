// RegionWriter: cuts each swath of a job into regions of at most 512 rows, hands them to the
// job's ThreadPool as work items, and writes the finished regions, strictly in cutting order,
// into the head bitmaps on its own bitmap writer thread.
//
// Every region gets a ResultSlot, queued for the writer thread in cutting order; the region's
// work item (the swath's operations, run on buffers made when a worker starts it) fills the
// slot, or abandons it when the region does not run. The writer thread waits on each slot in
// turn and appends the region to the BitmapSink it owns, starting a swath image, with
// SwathFinished on `metadata` and the swath's index on `swaths`, at the first region of each
// swath. On the fast path the sink's frames post their blocks to the pool, and the writer
// thread runs queued blocks itself while it waits for its frames.
//
// Memory stays bounded whatever the swath height. Admission: a region goes to the pool only
// while fewer than 2·N + 2 regions before it in cutting order are unwritten (N workers), so the
// region buffers alive at once are bounded; each written region admits the next one. Back-
// pressure: wait_for_capacity() returns once at most 2·N regions are in flight (submitted but
// not yet taken by the writer thread). Both are waits on condition variables. The buffers of a
// written region (at most 2·N + 2 kept) go to the next region a worker starts, zeroed, so that
// a job does not map fresh memory for every region.
//
// Failure: an error of the writer thread (a write, a flush, a frame) is reported to the pool,
// whose first error is the job's; once the pool stops, its stop token wakes wait_for_capacity,
// regions not yet started are dropped, the writer thread ends at the first region that will not
// come, and wait_for_capacity, submit and finish return the pool's error.
//
// Thread-safety: wait_for_capacity, submit, finish and the destructor are called by one thread
// (the manager's). The pool must outlive the writer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/base/error.hpp"
#include "velmora/bitmap_sink.hpp"
#include "velmora/metadata_message.hpp"
#include "velmora/operation.hpp"
#include "velmora/result_slot.hpp"
#include "velmora/thread_pool.hpp"
#include "zorvane_container/block_executor.hpp"

namespace engine::velmora {

struct SpareRegionBuffers;

class RegionWriter {
 public:
  // Makes the writer's sink: its frames post their blocks to the pool and stop at the pool's
  // stop token.
  using SinkMaker = std::function<std::expected<BitmapSink, EngineError>(zorvane::BlockExecutor&,
                                                                         std::stop_token)>;

  // Starts the writer thread, which takes sole ownership of the sink, for regions run on `pool`.
  static std::expected<std::unique_ptr<RegionWriter>, EngineError> create(ThreadPool& pool,
                                                                          SinkMaker make_sink,
                                                                          MetadataSender metadata,
                                                                          SwathIndexSender swaths);
  // The same with a sink made beforehand (head files only, no frames).
  static std::expected<std::unique_ptr<RegionWriter>, EngineError> create(ThreadPool& pool,
                                                                          BitmapSink sink,
                                                                          MetadataSender metadata,
                                                                          SwathIndexSender swaths);

  struct Private {};
  explicit RegionWriter(Private, ThreadPool& pool);
  // Without finish(): stops the pool, so that the regions not yet written are dropped, and ends
  // the writer thread (the head files stay incomplete).
  ~RegionWriter();
  RegionWriter(const RegionWriter&) = delete;
  RegionWriter& operator=(const RegionWriter&) = delete;

  // Regions submitted and not yet taken by the writer thread.
  std::uint64_t in_flight() const;

  // Returns once no more than 2·N regions are in flight, or the pool's error once it has
  // failed.
  std::expected<void, EngineError> wait_for_capacity();

  // Cuts swath `swath` of `height` rows into regions of at most 512 rows, queues their slots
  // for the writer thread and their work for the pool as the admission window allows. Returns
  // the pool's error, without queueing anything, once it has failed.
  std::expected<void, EngineError> submit(std::uint64_t swath, std::shared_ptr<const SwathJob> job,
                                          std::uint64_t height);

  // Lets the writer thread take every queued region as the workers finish it, then complete
  // the head bitmaps (their frames' last blocks included) and drop them (closing the files);
  // waits for it. Returns the pool's first error, if any. Calling it again returns the same.
  std::expected<void, EngineError> finish();

 private:
  struct Pending {
    std::uint64_t sequence;  // position in cutting order over the whole job
    ThreadPool::Work work;
  };
  // Sends the admitted regions at the front of `waiting_` to the pool (under the lock).
  void admit();
  void region_taken();
  void region_written();
  void join();
  std::expected<void, EngineError> run_writer(BitmapSink sink, MetadataSender metadata,
                                              SwathIndexSender swaths);
  std::expected<void, EngineError> pool_result() const;

  ThreadPool& pool_;
  std::shared_ptr<SpareRegionBuffers> spare_;  // written regions' buffers, for those to come
  std::uint64_t window_;                       // 2·N + 2
  std::uint64_t capacity_;                     // 2·N
  std::thread writer_;
  bool finished_ = false;  // the manager's thread only

  mutable std::mutex mutex_;
  std::condition_variable_any room_;  // the manager's: in_flight_ came down to capacity_
  std::condition_variable queued_;    // the writer thread's: a slot was queued, or closed_
  std::deque<std::shared_ptr<ResultSlot>> slots_;  // for the writer thread, in cutting order
  std::deque<Pending> waiting_;                    // not yet admitted, in cutting order
  std::uint64_t next_sequence_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t in_flight_ = 0;
  bool closed_ = false;  // no more regions come
};

}  // namespace engine::velmora
