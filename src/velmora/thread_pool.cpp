#include "velmora/thread_pool.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <new>
#include <system_error>

#include "lib/base/log.hpp"
#include "lib/base/processors.hpp"
#include "velmora/util.hpp"

namespace engine::velmora {
namespace {

constexpr std::string_view kTarget = "engine::velmora::thread_pool";
constexpr auto kCapacityPoll = std::chrono::milliseconds(10);

std::string describe(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::expected<std::unique_ptr<ThreadPool>, EngineError> ThreadPool::create(
    BitmapSink sink, MetadataSender metadata, SwathIndexSender swaths, std::size_t worker_count) {
  auto made = std::make_shared<BitmapSink>(std::move(sink));
  return create(
      [made](zorvane::BlockExecutor&, std::stop_token) -> std::expected<BitmapSink, EngineError> {
        return std::move(*made);
      },
      std::move(metadata), std::move(swaths), worker_count);
}

std::expected<std::unique_ptr<ThreadPool>, EngineError> ThreadPool::create(
    SinkMaker make_sink, MetadataSender metadata, SwathIndexSender swaths,
    std::size_t worker_count) {
  auto pool = std::make_unique<ThreadPool>(Private{});
  const std::size_t n = worker_count != 0 ? worker_count : logical_processors();
  pool->worker_count_ = n;
  auto [writer_tx, writer_rx] = make_channel<std::shared_ptr<ResultSlot>>();
  pool->writer_queue_ = std::move(writer_tx);
  ThreadPool* self = pool.get();
  try {
    pool->workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      pool->workers_.emplace_back([self] { self->run_worker(); });
    }
    auto sink = make_sink(*pool, pool->stop_source_.get_token());
    if (!sink) {
      pool->record_failure(sink.error());
      return std::unexpected(std::move(sink.error()));
    }
    std::lock_guard lock(pool->pool_lock_);
    pool->writer_ =
        std::thread([self, sink = std::move(*sink), metadata = std::move(metadata),
                     queue = std::move(writer_rx), swaths = std::move(swaths)]() mutable {
          auto result =
              self->run_writer(std::move(sink), std::move(metadata), queue, std::move(swaths));
          if (!result) {
            log::error(kTarget, "Bitmap writer stopped: {}", result.error().to_string());
            self->record_failure(std::move(result.error()));
          }
        });
  } catch (const std::system_error& e) {
    // The destructor stops the threads that did start.
    EngineError error = RuntimeError::processing_failed(
        fmt::format("a thread of the worker pool could not be started: {}", e.what()));
    pool->record_failure(error);
    return std::unexpected(std::move(error));
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  std::lock_guard lock(pool_lock_);
  if (shut_down_) return;
  set_stopping();
  stop_threads();
}

void ThreadPool::cancel() { record_failure(RuntimeError::cancelled()); }

void ThreadPool::record_failure(EngineError error) {
  {
    std::lock_guard lock(failure_mutex_);
    if (!failure_) failure_ = std::move(error);
  }
  set_stopping();
}

void ThreadPool::set_stopping() {
  stop_source_.request_stop();
  // Under the queue lock, so that a worker waiting for admission cannot miss the wake-up.
  {
    std::lock_guard lock(queue_mutex_);
    stopping_.store(true);
  }
  queue_changed_.notify_all();
}

bool ThreadPool::region_admitted() const {
  // The oldest unwritten region is always admitted, so the writer never waits for a region
  // that cannot start. Once the pool is stopping, every region is taken (and dropped).
  const std::uint64_t live = 2 * worker_count_ + 2;
  return !regions_.empty() && (regions_.front()->sequence < written_ + live || stopping_.load());
}

void ThreadPool::region_written() {
  {
    std::lock_guard lock(queue_mutex_);
    ++written_;
  }
  queue_changed_.notify_all();
}

void ThreadPool::post(Task task) {
  {
    std::lock_guard lock(queue_mutex_);
    if (workers_done_) return;  // nobody waits for it any more
    blocks_.push_back(std::move(task));
  }
  queue_changed_.notify_one();
}

bool ThreadPool::run_one() {
  Task task;
  {
    std::lock_guard lock(queue_mutex_);
    if (blocks_.empty()) return false;
    task = std::move(blocks_.front());
    blocks_.pop_front();
  }
  task();
  return true;
}

std::optional<EngineError> ThreadPool::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

std::expected<void, EngineError> ThreadPool::wait_for_capacity() {
  for (;;) {
    std::uint64_t in_flight;
    std::size_t workers;
    {
      std::lock_guard lock(pool_lock_);
      if (auto error = failure()) return std::unexpected(std::move(*error));
      in_flight = in_flight_.load();
      workers = workers_.size();
    }
    if (in_flight <= 2 * workers) return {};
    std::this_thread::sleep_for(kCapacityPoll);
  }
}

std::expected<void, EngineError> ThreadPool::submit(std::uint64_t swath,
                                                    std::shared_ptr<const SwathJob> job,
                                                    std::uint64_t height) {
  std::lock_guard lock(pool_lock_);
  if (auto error = failure()) return std::unexpected(std::move(*error));
  if (shut_down_) {
    return std::unexpected(RuntimeError::processing_failed("swath submitted after shutdown"));
  }
  const auto regions = static_cast<std::uint64_t>(
      std::ceil(static_cast<double>(height) * (1.0 / static_cast<double>(kRegionRows))));
  try {
    for (std::uint64_t r = 0; r < regions && r * kRegionRows < height; ++r) {
      const std::uint64_t start = r * kRegionRows;
      const std::uint64_t end = std::min(start + kRegionRows, height);
      Region region{swath, r, 0, kHeadNozzles, start, end, {}, {}};
      auto slot = std::make_shared<ResultSlot>();
      auto work = std::make_unique<Work>(std::move(region), job, slot, next_sequence_++);
      in_flight_.fetch_add(1);
      if (!writer_queue_.send(slot)) log::warn(kTarget, "Failed to send region to writer queue");
      {
        std::lock_guard queue(queue_mutex_);
        regions_.push_back(std::move(work));
      }
      queue_changed_.notify_one();
    }
  } catch (...) {
    EngineError error = RuntimeError::processing_failed(fmt::format(
        "swath {} could not be cut into regions: {}", swath, describe(std::current_exception())));
    record_failure(error);
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<void, EngineError> ThreadPool::shutdown() {
  {
    std::lock_guard lock(pool_lock_);
    if (!shut_down_) stop_threads();
  }
  if (auto error = failure()) return std::unexpected(std::move(*error));
  return {};
}

void ThreadPool::stop_threads() {
  // The workers run until the writer has ended: they fill (or, once the job has failed,
  // abandon) every result slot, so the writer, which waits on them in order, reaches the end of
  // its queue, and they compress the blocks its frames post until the last one.
  writer_queue_.reset();
  if (writer_.joinable()) writer_.join();
  std::deque<Task> dropped_blocks;
  std::deque<std::unique_ptr<Work>> dropped_regions;
  {
    std::lock_guard lock(queue_mutex_);
    workers_done_ = true;
    dropped_blocks.swap(blocks_);
    dropped_regions.swap(regions_);
  }
  queue_changed_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  for (auto& work : dropped_regions) work->slot->abandon();
  shut_down_ = true;
}

void ThreadPool::run_worker() {
  for (;;) {
    std::unique_lock lock(queue_mutex_);
    queue_changed_.wait(lock,
                        [&] { return workers_done_ || !blocks_.empty() || region_admitted(); });
    if (workers_done_) return;
    if (!blocks_.empty()) {
      Task task = std::move(blocks_.front());
      blocks_.pop_front();
      lock.unlock();
      task();
      continue;
    }
    std::unique_ptr<Work> work = std::move(regions_.front());
    regions_.pop_front();
    lock.unlock();
    process(*work);
  }
}

void ThreadPool::process(Work& work) {
  if (stopping_.load()) {
    work.slot->abandon();
    return;
  }
  try {
    const std::size_t rows = work.region.row_count();
    work.region.dots = MultiBuffer<std::uint8_t>(kHeadNozzles, rows);
    work.region.positions = MultiBuffer<RasterPosition>(kHeadNozzles, rows);
    for (const auto& operation : work.job->operations) operation->run(work.region);
    work.slot->fill(std::move(work.region));
  } catch (...) {
    const std::string what = describe(std::current_exception());
    log::error(kTarget, "Region {} of swath {} failed: {}", work.region.index, work.region.swath,
               what);
    record_failure(RuntimeError::processing_failed(fmt::format(
        "region {} of swath {} failed: {}", work.region.index, work.region.swath, what)));
    work.slot->abandon();
  }
}

std::expected<void, EngineError> ThreadPool::run_writer(
    BitmapSink sink, MetadataSender metadata, const Receiver<std::shared_ptr<ResultSlot>>& queue,
    SwathIndexSender swaths) {
  try {
    std::int64_t current = -1;
    while (auto slot = queue.recv()) {
      std::optional<Region> region = (*slot)->take();
      // An abandoned slot means the job has failed elsewhere; that failure is its error.
      if (!region) return {};
      if (static_cast<std::int64_t>(region->swath) != current) {
        if (auto begun = sink.begin_swath(); !begun) return begun;
        ++current;
        if (!metadata.send(SwathFinished{static_cast<std::uint64_t>(current)})) {
          log::warn(kMetadataTarget, "Failed to send swath finishing message");
        }
        if (!swaths.send(region->swath)) {
          log::warn(kTarget, "Failed to send swath index to progress reporter");
        }
      }
      in_flight_.fetch_sub(1);
      if (auto written = sink.write_region(*region); !written) return written;
      region.reset();  // its buffers go before the next region is admitted
      region_written();
    }
    auto flushed = sink.flush();
    block_figures_ = sink.block_task_figures();
    return flushed;
  } catch (...) {
    return std::unexpected(RuntimeError::processing_failed(
        fmt::format("the bitmap writer failed: {}", describe(std::current_exception()))));
  }
}

}  // namespace engine::velmora
