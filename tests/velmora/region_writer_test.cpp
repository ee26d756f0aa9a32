/*
 * Drives a region writer over a real thread pool and real head bitmap files, checking how swaths
 * are cut into regions, the order in which they reach the files, the limits on work in flight, and
 * how a job ends on errors, cancellation or plain destruction. A test builds a PoolFixture, wraps
 * a lambda as a job and submits it under rising swath numbers; pool workers run the lambda once
 * per region while the writer appends the results. Results are mostly checked after shutdown, when
 * files and channels no longer change. File checks rest on one layout: swath images lie end to
 * end, each with 62 bytes before its rows and 64 bytes per row.
 */
#include "velmora/region_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace engine::velmora {
namespace {

using testing::read_file;
using testing::run_with_deadline;
using testing::ScratchDir;
using testing::settle_thread_count;
using testing::thread_count;

// Lets a test state an operation as a lambda. One object serves every region of a job, so several
// workers may be inside body_ at once; a body must guard whatever captured state it changes.
class FunctionOperation final : public Operation {
 public:
  explicit FunctionOperation(std::function<void(Region&)> body) : body_(std::move(body)) {}
  void run(Region& region) const override { body_(region); }

 private:
  std::function<void(Region&)> body_;
};

// The same job is submitted for many swaths, so a body tells its calls apart by r.swath and
// r.index. Anything it captures by reference must outlive the work in the pool.
std::shared_ptr<const SwathJob> job_of(std::function<void(Region&)> body) {
  auto job = std::make_shared<SwathJob>();
  job->operations.push_back(std::make_unique<FunctionOperation>(std::move(body)));
  return job;
}

// A pool and a region writer over head bitmaps in `dir`, with the channels the writer sends on.
struct PoolFixture {
  // A constructor cannot return an error, so the first failure is kept in create_error and the
  // rest is skipped. The writer then stays null, which is why tests assert on it before any other
  // use.
  PoolFixture(const std::filesystem::path& dir, std::uint64_t height, std::size_t workers = 0) {
    auto made_pool = ThreadPool::create(workers);
    if (!made_pool) {
      create_error = made_pool.error();
      return;
    }
    pool = std::move(*made_pool);
    auto [metadata_tx, metadata_rx] = make_channel<MetadataMessage>();
    auto [swath_tx, swath_rx] = make_channel<std::uint64_t>();
    metadata = std::move(metadata_rx);
    swaths = std::move(swath_rx);
    auto sink = BitmapSink::create(dir, height);
    if (!sink) {
      create_error = sink.error();
      return;
    }
    // Both senders move into the writer, leaving the fixture with the receiving ends only.
    auto made =
        RegionWriter::create(*pool, std::move(*sink), std::move(metadata_tx), std::move(swath_tx));
    if (!made) {
      create_error = made.error();
      return;
    }
    writer = std::move(*made);
  }

  // Finishes the writer, then shuts the pool down; both give the job's result.
  std::expected<void, EngineError> shutdown() {
    // The order matters: the writer is finished while the pool still has its workers. Tests also
    // call this twice in a row, and the second call must give the same result as the first.
    auto finished = writer->finish();
    auto shut = pool->shutdown();
    EXPECT_EQ(finished, shut);
    return shut;
  }

  // try_recv does not wait, so this returns only what has been sent so far. Call it after shutdown
  // to get every message; a second call finds the channel emptied.
  std::vector<MetadataMessage> drain_metadata() const {
    std::vector<MetadataMessage> out;
    while (auto m = metadata.try_recv()) out.push_back(*m);
    return out;
  }
  std::vector<std::uint64_t> drain_swaths() const {
    std::vector<std::uint64_t> out;
    while (auto s = swaths.try_recv()) out.push_back(*s);
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the pool has to stay above the
  // writer, which was created on a reference to it. The receivers go first of all, possibly while
  // the writer is still at work.
  std::unique_ptr<ThreadPool> pool;
  std::unique_ptr<RegionWriter> writer;  // dropped before the pool
  std::optional<EngineError> create_error;
  Receiver<MetadataMessage> metadata;
  Receiver<std::uint64_t> swaths;
};

TEST(RegionWriter, CutsSwathsIntoRegionsOfAtMost512Rows) {
  struct Case {
    std::uint64_t height;
    // Half-open row ranges, listed so that the position in the vector is the region's index:
    // height 513 gives rows 0 to 511 as region 0 and row 512 alone as region 1.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  };
  for (const Case& c : {Case{512, {{0, 512}}}, Case{513, {{0, 512}, {512, 513}}}, Case{1, {{0, 1}}},
                        Case{1100, {{0, 512}, {512, 1024}, {1024, 1100}}}, Case{0, {}}}) {
    ScratchDir dir;
    PoolFixture f(dir.path(), c.height, 2);
    ASSERT_TRUE(f.writer) << f.create_error->to_string();
    std::mutex mutex;
    // A set, because workers reach the regions in no fixed order; only the collection as a whole
    // can be compared.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> seen;
    auto job = job_of([&](Region& r) {
      EXPECT_EQ(r.dots.width(), 128u);
      EXPECT_EQ(r.dots.height(), r.row_end - r.row_start);
      EXPECT_EQ(r.positions.height(), r.row_end - r.row_start);
      std::lock_guard lock(mutex);
      seen.emplace(r.swath, r.index, r.row_start, r.row_end);
    });
    for (std::uint64_t s = 0; s < 3; ++s) {
      ASSERT_TRUE(f.writer->wait_for_capacity());
      ASSERT_TRUE(f.writer->submit(s, job, c.height));
    }
    ASSERT_TRUE(f.shutdown());
    decltype(seen) expected;
    for (std::uint64_t s = 0; s < 3; ++s) {
      for (std::uint64_t i = 0; i < c.rows.size(); ++i) {
        expected.emplace(s, i, c.rows[i].first, c.rows[i].second);
      }
    }
    EXPECT_EQ(seen, expected) << "height " << c.height;
    EXPECT_EQ(f.writer->in_flight(), 0u);
    // Three swaths share each file: height 1 gives 3 * (62 + 64) = 378 bytes. For height 0 the
    // files must still exist, though empty, since file_size throws on a missing path.
    const std::uint64_t file_size = c.height == 0 ? 0 : 3 * (62 + 64 * c.height);
    for (const char* name : {"H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"}) {
      EXPECT_EQ(std::filesystem::file_size(dir.path() / name), file_size) << c.height << name;
    }
    // The writer reports each swath once, when it takes its first region; a swath without
    // regions leaves no trace.
    std::vector<MetadataMessage> finished;
    std::vector<std::uint64_t> started;
    if (c.height != 0) {
      finished = {SwathFinished{0}, SwathFinished{1}, SwathFinished{2}};
      started = {0, 1, 2};
    }
    EXPECT_EQ(f.drain_metadata(), finished);
    EXPECT_EQ(f.drain_swaths(), started);
  }
}

// Region i of a swath finishes only after region i + 1 has: the last region finishes first.
TEST(RegionWriter, RegionsFinishingInReverseOrderAreWrittenInOrder) {
  constexpr std::uint64_t kRegions = 4, kHeight = kRegions * 512, kSwaths = 2;
  ScratchDir dir;
  // One worker per region is needed: regions 0 to 2 block until their successor is done, so with
  // three workers they could hold the whole pool and region 3 would never run.
  PoolFixture f(dir.path(), kHeight, kRegions);
  ASSERT_TRUE(f.writer);
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::pair<std::uint64_t, std::uint64_t>> done;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> finish_order;
  auto job = job_of([&](Region& r) {
    {
      // The lock covers the wait only and is taken again to record the finish, so drawing happens
      // outside it.
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] {
        // The last region has no successor and passes at once; region 1, for example, waits for
        // index 2 of its own swath. Keying by swath keeps the two swaths from releasing each
        // other.
        return r.index + 1 == kRegions || done.contains({r.swath, r.index + 1});
      });
    }
    // Cyan marks the job row in binary on nozzles 0 to 10 and the swath on nozzle 20.
    for (std::size_t y = 0; y < r.row_count(); ++y) {
      const std::uint64_t row = r.row_start + y;
      // Eleven bits just hold the rows 0 to 2047. Row 5 is 101 in binary and sets nozzles 0 and 2.
      for (std::size_t x = 0; x < 11; ++x) r.dots.set(x, y, (row >> x) & 1);
      r.dots.set(20, y, static_cast<std::uint8_t>(r.swath & 1));
    }
    std::lock_guard lock(mutex);
    done.emplace(r.swath, r.index);
    finish_order.emplace_back(r.swath, r.index);
    changed.notify_all();
  });
  run_with_deadline([&] {
    for (std::uint64_t s = 0; s < kSwaths; ++s) {
      // An ASSERT inside a lambda returns from that lambda alone, so the checks after
      // run_with_deadline still run when it fails.
      ASSERT_TRUE(f.writer->wait_for_capacity());
      ASSERT_TRUE(f.writer->submit(s, job, kHeight));
    }
    ASSERT_TRUE(f.shutdown());
  });
  for (std::uint64_t s = 0; s < kSwaths; ++s) {
    std::vector<std::uint64_t> order;
    // Regions of both swaths may interleave in finish_order, so each swath's order is picked out
    // before comparing.
    for (auto [swath, index] : finish_order) {
      if (swath == s) order.push_back(index);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 2, 1, 0})) << "swath " << s;
  }
  const auto h1 = read_file(dir.path() / "H1.bmp");
  ASSERT_EQ(h1.size(), kSwaths * (62 + 64 * kHeight));
  for (std::uint64_t s = 0; s < kSwaths; ++s) {
    const std::size_t image = s * (62 + 64 * kHeight);
    ASSERT_EQ(h1[image], 'B');
    for (std::uint64_t row = 0; row < kHeight; ++row) {
      const std::uint8_t* bytes = h1.data() + image + 62 + 64 * row;
      // Nozzles 0 to 7 are the bits of byte 0, lowest first, and nozzles 8 to 10 the low three
      // bits of byte 1. Row 1029 gives bytes 5 and 4, and 5 | 4 << 8 is 1029 again.
      const std::uint64_t written = bytes[0] | (bytes[1] & 0x07) << 8;
      ASSERT_EQ(written, row) << "swath " << s;
      // Nozzle 20 is bit 4 of byte 2, as 20 = 2 * 8 + 4.
      ASSERT_EQ((bytes[2] >> 4) & 1, s & 1) << "swath " << s << " row " << row;
    }
  }
  EXPECT_EQ(f.drain_swaths(), (std::vector<std::uint64_t>{0, 1}));
}

// Regions finishing in any order are written in cutting order: each region finishes only after
// the one before it in `finish` has. As many workers as regions, so that every region can wait.
TEST(RegionWriter, WritesRegionsInCuttingOrderWhateverOrderTheyFinishIn) {
  constexpr std::uint64_t kSwaths = 2, kPerSwath = 4, kHeight = kPerSwath * 512;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> finish;  // job-wide region numbers: swath · 4 + index
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"last first", {7, 6, 5, 4, 3, 2, 1, 0}},
      {"second swath first", {4, 5, 6, 7, 0, 1, 2, 3}},
      {"odd regions first", {1, 3, 5, 7, 0, 2, 4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    PoolFixture f(dir.path(), kHeight, kSwaths * kPerSwath);
    ASSERT_TRUE(f.writer);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t finished = 0;  // how much of `finish` has happened
    auto job = job_of([&](Region& r) {
      const std::uint64_t number = r.swath * kPerSwath + r.index;
      // The region's place in the wanted order is its turn. With odd regions first, swath 1 index
      // 0 is number 4, found at position 6, so it waits until six others have finished.
      const auto turn = static_cast<std::size_t>(
          std::find(c.finish.begin(), c.finish.end(), number) - c.finish.begin());
      std::unique_lock lock(mutex);
      // Unlike the test above, the lock is kept while drawing, so regions finish strictly one
      // after another.
      changed.wait(lock, [&] { return finished == turn; });
      // Cyan marks the job row in binary on nozzles 0 to 10 and the swath on nozzle 20.
      for (std::size_t y = 0; y < r.row_count(); ++y) {
        const std::uint64_t row = r.row_start + y;
        for (std::size_t x = 0; x < 11; ++x) r.dots.set(x, y, (row >> x) & 1);
        r.dots.set(20, y, static_cast<std::uint8_t>(r.swath & 1));
      }
      ++finished;
      // Every waiter must be woken, because only one of them has the next turn and notify_one
      // could pick another.
      changed.notify_all();
    });
    run_with_deadline([&] {
      for (std::uint64_t s = 0; s < kSwaths; ++s) {
        ASSERT_TRUE(f.writer->wait_for_capacity());
        ASSERT_TRUE(f.writer->submit(s, job, kHeight));
      }
      ASSERT_TRUE(f.shutdown());
    });
    EXPECT_EQ(finished, c.finish.size());
    const auto h1 = read_file(dir.path() / "H1.bmp");
    ASSERT_EQ(h1.size(), kSwaths * (62 + 64 * kHeight));
    for (std::uint64_t s = 0; s < kSwaths; ++s) {
      const std::size_t image = s * (62 + 64 * kHeight);
      ASSERT_EQ(h1[image], 'B');
      for (std::uint64_t row = 0; row < kHeight; ++row) {
        const std::uint8_t* bytes = h1.data() + image + 62 + 64 * row;
        ASSERT_EQ(bytes[0] | (bytes[1] & 0x07) << 8, row) << "swath " << s;
        ASSERT_EQ((bytes[2] >> 4) & 1, s & 1) << "swath " << s << " row " << row;
      }
    }
    // The messages follow swath order even in the cases where swath 1 finishes first.
    EXPECT_EQ(f.drain_metadata(),
              (std::vector<MetadataMessage>{SwathFinished{0}, SwathFinished{1}}));
    EXPECT_EQ(f.drain_swaths(), (std::vector<std::uint64_t>{0, 1}));
  }
}

// While region 0 is unwritten, workers start regions 1 to 2·N + 1 and no later one; once it is
// written, the rest follow. Region 0 holds one worker; the other N − 1 run probes queued behind
// the swath, and once every probe runs, every region sent to the pool before them has run.
TEST(RegionWriter, AWorkerStartsARegionOnlyWhileFewerThan2NPlus2BeforeItAreUnwritten) {
  for (const std::size_t workers : {2u, 3u, 5u}) {
    SCOPED_TRACE(workers);
    // Seven regions more than the window, so that some must be held back: two workers give a
    // window of 6, 13 regions and 6656 rows.
    const std::uint64_t window = 2 * workers + 2, regions = window + 7, height = regions * 512;
    ScratchDir dir;
    PoolFixture f(dir.path(), height, workers);
    ASSERT_TRUE(f.writer);
    std::promise<void> release_first;
    std::shared_future<void> first = release_first.get_future().share();
    std::mutex mutex;
    std::set<std::uint64_t> started;
    auto job = job_of([&](Region& r) {
      {
        std::lock_guard lock(mutex);
        started.insert(r.index);
      }
      // Taken, hence written, regions leave the window: at most `window` beyond them start.
      EXPECT_LT(r.index, regions - f.writer->in_flight() + window);
      // The wait comes after the mutex is released; holding it here would block the other regions
      // and the probe that reads `started`.
      if (r.index == 0) first.wait();
    });
    run_with_deadline([&] {
      ASSERT_TRUE(f.writer->submit(0, job, height));
      // The latch opens only when all N − 1 probes run at the same time. As region 0 holds the
      // remaining worker, no other region can be running then.
      std::latch probes_running(static_cast<std::ptrdiff_t>(workers - 1));
      std::promise<std::set<std::uint64_t>> seen;
      for (std::size_t p = 0; p < workers - 1; ++p) {
        f.pool->submit([&, p] {
          probes_running.arrive_and_wait();
          // Only one probe may answer, since setting a promise twice throws.
          if (p != 0) return;
          std::lock_guard lock(mutex);
          seen.set_value(started);
        });
      }
      std::set<std::uint64_t> admitted;
      for (std::uint64_t i = 0; i < window; ++i) admitted.insert(i);
      EXPECT_EQ(seen.get_future().get(), admitted);
      // Regions are written in order, so region 0 keeps all later ones in flight even where their
      // operations are done.
      EXPECT_EQ(f.writer->in_flight(), regions);
      // Shutdown must come after the release, or region 0 would keep its worker waiting.
      release_first.set_value();
      ASSERT_TRUE(f.shutdown());
    });
    EXPECT_EQ(started.size(), regions);
    EXPECT_EQ(f.writer->in_flight(), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "H0.bmp"), 62 + 64 * height);
  }
}

// wait_for_capacity sleeps on a condition variable that the pool's stop wakes: cancelling the
// job from another thread ends the wait with Cancelled, and finish() reports the same.
TEST(RegionWriter, CancellingWakesTheCapacityWait) {
  ScratchDir dir;
  PoolFixture f(dir.path(), 1, 1);
  ASSERT_TRUE(f.writer);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto job = job_of([gate](Region&) { gate.wait(); });
  const EngineError cancelled = RuntimeError::cancelled();
  run_with_deadline([&] {
    // Three one-region swaths on one worker exceed the limit of 2 * 1, so the capacity wait cannot
    // succeed while the gate is shut. Whether cancel() comes before or during that wait, the
    // result is the same.
    for (std::uint64_t s = 0; s < 3; ++s) ASSERT_TRUE(f.writer->submit(s, job, 1));
    auto waited = std::async(std::launch::async, [&] { return f.writer->wait_for_capacity(); });
    f.pool->cancel();
    EXPECT_EQ(waited.get(), std::unexpected(cancelled));
    EXPECT_EQ(f.writer->submit(3, job, 1), std::unexpected(cancelled));
    // The operation knows nothing of the cancellation; a worker already inside it comes back only
    // once the gate opens.
    open.set_value();
    EXPECT_EQ(f.shutdown(), std::unexpected(cancelled));
  });
}

TEST(RegionWriter, BackPressureWaitsWhileMoreThanTwiceTheWorkersAreInFlight) {
  ScratchDir dir;
  PoolFixture f(dir.path(), 1, 2);
  ASSERT_TRUE(f.writer);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto job = job_of([gate](Region&) { gate.wait(); });
  run_with_deadline([&] {
    for (std::uint64_t s = 0; s < 4; ++s) {
      ASSERT_TRUE(f.writer->wait_for_capacity());  // at most 4 = 2·N in flight: no wait
      ASSERT_TRUE(f.writer->submit(s, job, 1));
    }
    // Submitting without asking for capacity first takes the count to 5, one above the limit of 4.
    // The closed gate keeps it there.
    ASSERT_TRUE(f.writer->submit(4, job, 1));
    EXPECT_EQ(f.writer->in_flight(), 5u);
    auto waited = std::async(std::launch::async, [&] { return f.writer->wait_for_capacity(); });
    // A timeout shows that the wait is still blocked; a late start of the async thread cannot make
    // this check fail.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    open.set_value();
    EXPECT_TRUE(waited.get());
    EXPECT_LE(f.writer->in_flight(), 4u);
    EXPECT_TRUE(f.shutdown());
  });
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "H3.bmp"), 5u * (62 + 64));
}

TEST(RegionWriter, LostMetadataAndProgressReceiversDoNotStopTheJob) {
  ScratchDir dir;
  PoolFixture f(dir.path(), 600, 2);
  ASSERT_TRUE(f.writer);
  // Both receivers are gone before the first swath, so every message of the job is sent with
  // nobody to take it.
  f.metadata.reset();
  f.swaths.reset();
  auto job = job_of([](Region& r) { r.dots.set(0, 0, 0x0F); });
  run_with_deadline([&] {
    for (std::uint64_t s = 0; s < 3; ++s) {
      ASSERT_TRUE(f.writer->wait_for_capacity());
      ASSERT_TRUE(f.writer->submit(s, job, 600));
    }
    EXPECT_TRUE(f.shutdown());
  });
  const auto h3 = read_file(dir.path() / "H3.bmp");
  ASSERT_EQ(h3.size(), 3u * (62 + 64 * 600));
  // The operation sets dot (0, 0) in region coordinates. With 600 rows there are two regions, so
  // the dot shows up at job rows 0 and 512, and row 513 stays blank.
  EXPECT_EQ(h3[62], 0x01);             // row 0 of region 0
  EXPECT_EQ(h3[62 + 64 * 512], 0x01);  // row 0 of region 1
  EXPECT_EQ(h3[62 + 64 * 513], 0x00);
}

// Feeds swaths until the writer reports the job's error (or `limit` swaths went through).
std::optional<EngineError> feed(RegionWriter& writer, const std::shared_ptr<const SwathJob>& job,
                                std::uint64_t height, std::uint64_t limit) {
  // Either call may be the first to notice that the job has stopped, so both errors are passed on
  // alike. An empty result means that all swaths were accepted, not that they are written.
  for (std::uint64_t s = 0; s < limit; ++s) {
    if (auto ready = writer.wait_for_capacity(); !ready) return ready.error();
    if (auto queued = writer.submit(s, job, height); !queued) return queued.error();
  }
  return std::nullopt;
}

TEST(RegionWriter, AFailingHeadFileEndsTheJobWithItsErrorAndLeavesNoThread) {
  ScratchDir dir;
  // On Linux every write to /dev/full fails with error 28, a full disk. The link has to exist
  // before the fixture creates the sink, so that H2.bmp leads to the device.
  std::filesystem::create_symlink("/dev/full", dir.path() / "H2.bmp");
  const EngineError full = RuntimeError::io_error("No space left on device (os error 28)");
  auto job = job_of([](Region& r) { std::fill(r.dots.data().begin(), r.dots.data().end(), 0x0F); });
  run_with_deadline([&] {
    // Counted inside the deadline body, so that a thread used to run that body would appear in
    // both counts. The inner scope then destroys the fixture before the second count.
    const std::size_t threads_before = thread_count();
    {
      PoolFixture f(dir.path(), 512);  // as many workers as logical processors
      ASSERT_TRUE(f.writer);
      // Far more swaths than back-pressure lets into flight: without a sound ending the
      // capacity wait would spin for ever once the writer has stopped.
      const std::optional<EngineError> error = feed(*f.writer, job, 512, 10'000);
      ASSERT_TRUE(error.has_value()) << "the job ran to the end on a full disk";
      EXPECT_EQ(*error, full);
      EXPECT_EQ(f.shutdown(), std::unexpected(full));
      EXPECT_EQ(f.shutdown(), std::unexpected(full));
      EXPECT_EQ(f.writer->submit(99, job, 512), std::unexpected(full));
    }
    EXPECT_EQ(settle_thread_count(threads_before), threads_before);
  });
}

TEST(RegionWriter, AFailingFinalFlushIsTheJobsError) {
  ScratchDir dir;
  std::filesystem::create_symlink("/dev/full", dir.path() / "H0.bmp");
  PoolFixture f(dir.path(), 3, 2);
  ASSERT_TRUE(f.writer);
  run_with_deadline([&] {
    ASSERT_TRUE(f.writer->wait_for_capacity());
    ASSERT_TRUE(f.writer->submit(0, job_of([](Region&) {}), 3));  // 254 bytes: all still buffered
    EXPECT_EQ(f.shutdown(), std::unexpected(EngineError(
                                RuntimeError::io_error("No space left on device (os error 28)"))));
  });
  // The failure of H0 does not cost the other head its data: H1 holds the full image of 254 bytes.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "H1.bmp"), 62u + 3 * 64);
}

TEST(RegionWriter, AThrowingOperationEndsTheJobWithAnErrorAndLeavesNoThread) {
  ScratchDir dir;
  auto job = job_of([](Region& r) {
    // 2048 rows make four regions per swath, so the throw comes in the middle of a swath, with
    // regions before and after it.
    if (r.swath == 2 && r.index == 1) throw std::runtime_error("boom");
  });
  run_with_deadline([&] {
    const std::size_t threads_before = thread_count();
    {
      PoolFixture f(dir.path(), 2048, 3);
      ASSERT_TRUE(f.writer);
      const std::optional<EngineError> error = feed(*f.writer, job, 2048, 10'000);
      ASSERT_TRUE(error.has_value());
      const auto shut = f.shutdown();
      ASSERT_FALSE(shut.has_value());
      EXPECT_EQ(shut.error(), *error);
      // std::get throws if the error holds another alternative, so this line also checks the
      // error's type.
      const auto& runtime = std::get<RuntimeError>(shut.error().value());
      EXPECT_EQ(runtime.kind, RuntimeError::Kind::ProcessingFailed);
      EXPECT_EQ(runtime.text, "region 1 of swath 2 failed: boom");
    }
    EXPECT_EQ(settle_thread_count(threads_before), threads_before);
  });
  // Swaths 0 and 1 were complete before the failing region and are in the files.
  EXPECT_GE(std::filesystem::file_size(dir.path() / "H1.bmp"), 2u * (62 + 64 * 2048));
}

TEST(RegionWriter, DroppingThePoolWithoutShutdownStopsEveryThread) {
  ScratchDir dir;
  run_with_deadline([&] {
    const std::size_t threads_before = thread_count();
    {
      PoolFixture f(dir.path(), 1024, 4);
      ASSERT_TRUE(f.writer);
      EXPECT_EQ(thread_count(), threads_before + 5);  // 4 workers and the writer
      auto slow =
          job_of([](Region&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
      // Capacity is not awaited, so 40 regions pile up: at 5 ms each on 4 workers that is at least
      // 50 ms of work. The scope therefore normally closes with regions still pending, and the
      // destructors alone have to end the threads.
      for (std::uint64_t s = 0; s < 20; ++s) ASSERT_TRUE(f.writer->submit(s, slow, 1024));
    }
    EXPECT_EQ(settle_thread_count(threads_before), threads_before);
  });
}

}  // namespace
}  // namespace engine::velmora
