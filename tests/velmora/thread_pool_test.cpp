#include "velmora/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace engine::velmora {
namespace {

using testing::run_with_deadline;
using testing::settle_thread_count;
using testing::thread_count;

// A latch the tests open by hand: work that waits on it holds its worker until then.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What ran, in order, from any thread.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A work item that tells whether it ran or was dropped unrun (its destructor, as a region's
// work abandons its result slot).
struct Tracked {
  explicit Tracked(std::shared_ptr<std::atomic<int>> ran, std::shared_ptr<std::atomic<int>> dropped)
      : ran_(std::move(ran)), dropped_(std::move(dropped)) {}
  Tracked(Tracked&& other) noexcept = default;
  ~Tracked() {
    if (dropped_ && !done_) ++*dropped_;
  }
  void operator()() {
    done_ = true;
    ++*ran_;
  }

  std::shared_ptr<std::atomic<int>> ran_, dropped_;
  bool done_ = false;
};

// Occupies the only worker of `pool` until `gate` opens; returns once the worker runs it.
void hold_worker(ThreadPool& pool, Gate& gate) {
  std::promise<void> started;
  auto running = started.get_future();
  pool.submit([&gate, started = std::move(started)]() mutable {
    started.set_value();
    gate.wait();
  });
  running.wait();
}

TEST(ThreadPool, RunsQueuedBlocksBeforeQueuedWork) {
  auto pool = ThreadPool::create(1);
  ASSERT_TRUE(pool.has_value());
  Gate gate;
  Log log;
  run_with_deadline([&] {
    hold_worker(**pool, gate);
    (*pool)->submit([&] { log.add("work 1"); });
    (*pool)->post([&] { log.add("block 1"); });
    (*pool)->submit([&] { log.add("work 2"); });
    (*pool)->post([&] { log.add("block 2"); });
    std::promise<void> last;
    (*pool)->submit([&] { last.set_value(); });
    gate.open();
    last.get_future().wait();
  });
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"block 1", "block 2", "work 1", "work 2"}));
  EXPECT_TRUE((*pool)->shutdown());
}

// run_one() is how a thread waiting for its blocks helps: it runs the oldest queued block on
// the calling thread, and only blocks.
TEST(ThreadPool, RunOneRunsTheOldestQueuedBlockOnTheCallingThread) {
  auto pool = ThreadPool::create(1);
  ASSERT_TRUE(pool.has_value());
  Gate gate;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  std::thread::id self;
  run_with_deadline([&] {
    self = std::this_thread::get_id();
    hold_worker(**pool, gate);
    (*pool)->submit([&] { ran.emplace_back("work", std::this_thread::get_id()); });
    EXPECT_FALSE((*pool)->run_one()) << "work items are not blocks";
    (*pool)->post([&] { ran.emplace_back("first", std::this_thread::get_id()); });
    (*pool)->post([&] { ran.emplace_back("second", std::this_thread::get_id()); });
    EXPECT_TRUE((*pool)->run_one());
    EXPECT_TRUE((*pool)->run_one());
    EXPECT_FALSE((*pool)->run_one());
    gate.open();
    EXPECT_TRUE((*pool)->shutdown());
  });
  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(ran[0], std::make_pair(std::string("first"), self));
  EXPECT_EQ(ran[1], std::make_pair(std::string("second"), self));
}

// The first error is the job's, whoever reports it and whatever comes after; it stops the pool
// (its token) and shutdown() returns it, every time.
TEST(ThreadPool, TheFirstErrorIsTheJobs) {
  const EngineError full = RuntimeError::io_error("No space left on device (os error 28)");
  const EngineError boom = RuntimeError::processing_failed("a work item failed: boom");
  struct Case {
    const char* name;
    std::function<void(ThreadPool&)> fail;
    EngineError expected;
  };
  const std::vector<Case> cases = {
      {"fail, then cancel",
       [&](ThreadPool& p) {
         p.fail(full);
         p.cancel();
       },
       full},
      {"cancel, then fail",
       [&](ThreadPool& p) {
         p.cancel();
         p.fail(full);
       },
       RuntimeError::cancelled()},
      {"a throwing work item, then fail",
       [&](ThreadPool& p) {
         p.submit([] { throw std::runtime_error("boom"); });
         // Woken by the stop that the recorded error makes.
         std::mutex mutex;
         std::condition_variable_any stopped;
         std::unique_lock lock(mutex);
         stopped.wait(lock, p.stop_token(), [] { return false; });
         p.fail(full);
       },
       boom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = ThreadPool::create(2);
    ASSERT_TRUE(pool.has_value());
    EXPECT_FALSE((*pool)->stop_token().stop_requested());
    EXPECT_EQ((*pool)->failure(), std::nullopt);
    run_with_deadline([&] { c.fail(**pool); });
    EXPECT_TRUE((*pool)->stop_token().stop_requested());
    EXPECT_EQ((*pool)->failure(), c.expected);
    EXPECT_EQ((*pool)->shutdown(), std::unexpected(c.expected));
    EXPECT_EQ((*pool)->shutdown(), std::unexpected(c.expected));
  }
}

// Once the pool stops, queued work is dropped unrun (its destructor tells its owner) and so is
// work submitted later; blocks still run, since frames wait for the blocks they posted.
TEST(ThreadPool, StoppingDropsWorkButRunsBlocks) {
  auto pool = ThreadPool::create(1);
  ASSERT_TRUE(pool.has_value());
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<int>>(0);
  Gate gate;
  run_with_deadline([&] {
    hold_worker(**pool, gate);
    for (int i = 0; i < 3; ++i) (*pool)->submit(Tracked(ran, dropped));
    EXPECT_EQ(*dropped, 0);
    (*pool)->cancel();
    EXPECT_EQ(*dropped, 3) << "queued work is dropped when the pool stops";
    (*pool)->submit(Tracked(ran, dropped));
    EXPECT_EQ(*dropped, 4) << "work submitted to a stopped pool is dropped at once";
    std::promise<void> block_ran;
    (*pool)->post([&] { block_ran.set_value(); });
    gate.open();
    block_ran.get_future().wait();  // by the worker, after the stop
    EXPECT_EQ((*pool)->shutdown(), std::unexpected(EngineError(RuntimeError::cancelled())));
  });
  EXPECT_EQ(*ran, 0);
}

// shutdown() drops what is still queued, blocks included, and ends every worker; so does
// dropping a pool that was never shut down.
TEST(ThreadPool, ShutdownAndDroppingEndEveryWorker) {
  for (const bool shut_down : {true, false}) {
    SCOPED_TRACE(shut_down ? "shutdown" : "dropped");
    run_with_deadline([&] {
      const std::size_t threads_before = thread_count();
      auto ran = std::make_shared<std::atomic<int>>(0);
      auto dropped = std::make_shared<std::atomic<int>>(0);
      Gate gate;
      {
        auto pool = ThreadPool::create(3);
        ASSERT_TRUE(pool.has_value());
        EXPECT_EQ((*pool)->worker_count(), 3u);
        EXPECT_EQ(thread_count(), threads_before + 3);
        for (int i = 0; i < 3; ++i) hold_worker(**pool, gate);
        for (int i = 0; i < 5; ++i) (*pool)->submit(Tracked(ran, dropped));
        for (int i = 0; i < 5; ++i) (*pool)->post([] {});
        // The workers are held; they end once released, without taking anything queued.
        std::thread release([&] { gate.open(); });
        if (shut_down) {
          EXPECT_TRUE((*pool)->shutdown());
        }
        release.join();
      }
      EXPECT_EQ(settle_thread_count(threads_before), threads_before);
      EXPECT_EQ(*ran + *dropped, 5) << "every work item ran or was dropped";
    });
  }
}

// A block observer runs every block, whichever thread takes it (a worker or a run_one caller),
// and no work item.
TEST(ThreadPool, TheBlockObserverRunsEveryBlock) {
  struct Counting final : ThreadPool::BlockObserver {
    void run(const zorvane::BlockExecutor::Task& task) override {
      ++runs;
      task();
    }
    std::atomic<int> runs{0};
  } observer;
  auto pool = ThreadPool::create(2);
  ASSERT_TRUE(pool.has_value());
  (*pool)->set_block_observer(&observer);
  std::atomic<int> blocks{0}, work{0};
  run_with_deadline([&] {
    for (int i = 0; i < 50; ++i) {
      (*pool)->post([&] { ++blocks; });
      (*pool)->submit([&] { ++work; });
      (*pool)->run_one();
    }
    std::promise<void> last;
    (*pool)->submit([&] { last.set_value(); });
    last.get_future().wait();
    // Blocks go first: none is still queued once the last work item has run, and shutdown()
    // waits for those still running.
    EXPECT_TRUE((*pool)->shutdown());
  });
  EXPECT_EQ(blocks.load(), 50);
  EXPECT_EQ(observer.runs.load(), 50);
  EXPECT_EQ(work.load(), 50);
}

}  // namespace
}  // namespace engine::velmora
