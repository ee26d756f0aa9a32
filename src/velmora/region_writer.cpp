#include "velmora/region_writer.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/base/log.hpp"
#include "velmora/util.hpp"

namespace engine::velmora {

// The buffers of written regions, for the regions that workers start next. Shared by the writer
// and the work items (which may outlive it); any thread, under its own lock.
struct SpareRegionBuffers {
  std::mutex mutex;
  std::vector<Region> regions;  // only their buffers matter
  std::size_t most = 0;

  // A written region's buffers, kept unless `most` are kept already.
  void give_back(Region region) {
    std::lock_guard lock(mutex);
    if (regions.size() < most) regions.push_back(std::move(region));
  }

  // Buffers of 128 nozzles × `rows` for `region`, kept ones when there are, else new: the dots
  // zeroed, and the positions, which read_source writes in full, only when `positions` asks for
  // them (else none).
  void lend(Region& region, std::size_t rows, bool positions) {
    {
      std::lock_guard lock(mutex);
      if (!regions.empty()) {
        region.dots = std::move(regions.back().dots);
        region.positions = std::move(regions.back().positions);
        regions.pop_back();
      }
    }
    region.dots.reset(kHeadNozzles, rows);
    region.positions.reshape(positions ? kHeadNozzles : 0, positions ? rows : 0);
  }
};

namespace {

// The writer logs under the pool's target, which it was part of.
constexpr std::string_view kWriterTarget = "engine::velmora::thread_pool";

// One region's work item: the swath's operations on buffers made when a worker starts it. Its
// slot is filled when the operations succeed and abandoned otherwise, also when the item is
// dropped unrun. It holds the pool, never the writer: a worker may still run it after the
// writer is gone.
struct RegionWork {
  Region region;  // without buffers until a worker starts it
  std::shared_ptr<const SwathJob> job;
  std::shared_ptr<ResultSlot> slot;
  ThreadPool* pool;
  std::shared_ptr<SpareRegionBuffers> spare;

  RegionWork(Region r, std::shared_ptr<const SwathJob> j, std::shared_ptr<ResultSlot> s,
             ThreadPool* p, std::shared_ptr<SpareRegionBuffers> b)
      : region(std::move(r)), job(std::move(j)), slot(std::move(s)), pool(p), spare(std::move(b)) {}
  RegionWork(RegionWork&&) = default;
  RegionWork& operator=(RegionWork&&) = delete;
  ~RegionWork() {
    if (slot) slot->abandon();
  }

  void operator()() {
    if (pool->stop_token().stop_requested()) return;  // the destructor abandons the slot
    try {
      const std::size_t rows = region.row_count();
      spare->lend(region, rows, job->reads_positions);
      for (const auto& operation : job->operations) operation->run(region);
      slot->fill(std::move(region));
      slot.reset();
    } catch (...) {
      const std::string what = describe_exception(std::current_exception());
      log::error(kWriterTarget, "Region {} of swath {} failed: {}", region.index, region.swath,
                 what);
      pool->fail(RuntimeError::processing_failed(
          fmt::format("region {} of swath {} failed: {}", region.index, region.swath, what)));
    }
  }
};

}  // namespace

RegionWriter::RegionWriter(Private, ThreadPool& pool)
    : pool_(pool),
      spare_(std::make_shared<SpareRegionBuffers>()),
      window_(2 * pool.worker_count() + 2),
      capacity_(2 * pool.worker_count()) {
  spare_->most = window_;
}

std::expected<std::unique_ptr<RegionWriter>, EngineError> RegionWriter::create(
    ThreadPool& pool, BitmapSink sink, MetadataSender metadata, SwathIndexSender swaths) {
  auto made = std::make_shared<BitmapSink>(std::move(sink));
  return create(
      pool,
      [made](zorvane::BlockExecutor&, std::stop_token) -> std::expected<BitmapSink, EngineError> {
        return std::move(*made);
      },
      std::move(metadata), std::move(swaths));
}

std::expected<std::unique_ptr<RegionWriter>, EngineError> RegionWriter::create(
    ThreadPool& pool, SinkMaker make_sink, MetadataSender metadata, SwathIndexSender swaths) {
  auto writer = std::make_unique<RegionWriter>(Private{}, pool);
  auto sink = make_sink(pool, pool.stop_token());
  if (!sink) {
    pool.fail(sink.error());
    return std::unexpected(std::move(sink.error()));
  }
  RegionWriter* self = writer.get();
  try {
    writer->writer_ = std::thread([self, sink = std::move(*sink), metadata = std::move(metadata),
                                   swaths = std::move(swaths)]() mutable {
      auto result = self->run_writer(std::move(sink), std::move(metadata), std::move(swaths));
      if (!result) {
        log::error(kWriterTarget, "Bitmap writer stopped: {}", result.error().to_string());
        self->pool_.fail(std::move(result.error()));
      }
    });
  } catch (const std::system_error& e) {
    EngineError error = RuntimeError::processing_failed(
        fmt::format("a thread of the worker pool could not be started: {}", e.what()));
    pool.fail(error);
    return std::unexpected(std::move(error));
  }
  return writer;
}

RegionWriter::~RegionWriter() {
  if (finished_) return;
  pool_.stop();
  join();
}

std::uint64_t RegionWriter::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::expected<void, EngineError> RegionWriter::wait_for_capacity() {
  if (auto result = pool_result(); !result) return result;
  std::unique_lock lock(mutex_);
  // The pool's stop token wakes the wait once the job has failed.
  const bool room = room_.wait(lock, pool_.stop_token(), [&] { return in_flight_ <= capacity_; });
  lock.unlock();
  if (auto result = pool_result(); !result) return result;
  if (!room) return std::unexpected(RuntimeError::cancelled());  // the pool was stopped
  return {};
}

std::expected<void, EngineError> RegionWriter::submit(std::uint64_t swath,
                                                      std::shared_ptr<const SwathJob> job,
                                                      std::uint64_t height) {
  if (auto result = pool_result(); !result) return result;
  if (finished_) {
    return std::unexpected(RuntimeError::processing_failed("swath submitted after shutdown"));
  }
  const auto regions = static_cast<std::uint64_t>(
      std::ceil(static_cast<double>(height) * (1.0 / static_cast<double>(kRegionRows))));
  try {
    std::lock_guard lock(mutex_);
    for (std::uint64_t r = 0; r < regions && r * kRegionRows < height; ++r) {
      const std::uint64_t start = r * kRegionRows;
      const std::uint64_t end = std::min(start + kRegionRows, height);
      Region region{swath, r, 0, kHeadNozzles, start, end, {}, {}};
      // The work first: should the slot not reach the writer thread, nobody waits on it.
      auto slot = std::make_shared<ResultSlot>();
      waiting_.push_back(
          Pending{next_sequence_, RegionWork(std::move(region), job, slot, &pool_, spare_)});
      slots_.push_back(std::move(slot));
      ++next_sequence_;
      ++in_flight_;
      admit();
    }
  } catch (...) {
    EngineError error = RuntimeError::processing_failed(
        fmt::format("swath {} could not be cut into regions: {}", swath,
                    describe_exception(std::current_exception())));
    pool_.fail(error);
    queued_.notify_all();
    return std::unexpected(std::move(error));
  }
  queued_.notify_all();
  return {};
}

std::expected<void, EngineError> RegionWriter::finish() {
  if (!finished_) {
    join();
    finished_ = true;
    std::deque<Pending> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(waiting_);
    }
  }
  return pool_result();
}

void RegionWriter::join() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  queued_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void RegionWriter::admit() {
  while (!waiting_.empty() && waiting_.front().sequence < written_ + window_) {
    ThreadPool::Work work = std::move(waiting_.front().work);
    waiting_.pop_front();
    pool_.submit(std::move(work));
  }
}

void RegionWriter::region_taken() {
  bool room;
  {
    std::lock_guard lock(mutex_);
    room = --in_flight_ == capacity_;
  }
  // The manager waits only while more than capacity_ regions are in flight: it needs waking
  // once, when they come down to capacity_, not for every region the writer takes.
  if (room) room_.notify_all();
}

void RegionWriter::region_written() {
  std::lock_guard lock(mutex_);
  ++written_;
  admit();
}

std::expected<void, EngineError> RegionWriter::pool_result() const {
  if (auto error = pool_.failure()) return std::unexpected(std::move(*error));
  return {};
}

std::expected<void, EngineError> RegionWriter::run_writer(BitmapSink sink, MetadataSender metadata,
                                                          SwathIndexSender swaths) {
  try {
    std::int64_t current = -1;
    for (;;) {
      std::shared_ptr<ResultSlot> slot;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [&] { return !slots_.empty() || closed_; });
        if (slots_.empty()) break;
        slot = std::move(slots_.front());
        slots_.pop_front();
      }
      std::optional<Region> region = slot->take();
      // An abandoned slot means the job has failed elsewhere; that failure is its error.
      if (!region) return {};
      if (static_cast<std::int64_t>(region->swath) != current) {
        if (auto begun = sink.begin_swath(); !begun) return begun;
        ++current;
        if (!metadata.send(SwathFinished{static_cast<std::uint64_t>(current)})) {
          log::warn(kMetadataTarget, "Failed to send swath finishing message");
        }
        if (!swaths.send(region->swath)) {
          log::warn(kWriterTarget, "Failed to send swath index to progress reporter");
        }
      }
      region_taken();
      if (auto written = sink.write_region(*region); !written) return written;
      spare_->give_back(std::move(*region));  // before the next region is admitted
      region.reset();
      region_written();
    }
    return sink.flush();
  } catch (...) {
    return std::unexpected(RuntimeError::processing_failed(
        fmt::format("the bitmap writer failed: {}", describe_exception(std::current_exception()))));
  }
}

}  // namespace engine::velmora
