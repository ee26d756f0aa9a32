// The job queue: each connection's jobs are bounded, cancel() stops and drops only the caller's
// own work, and every dropped job is reported once, in the order the jobs were asked for: at
// once through the queue's report of dropped jobs (outside its lock) when the owner has nothing
// running, else by the worker after the running job. (Which event a dropped job gets is the
// worker's: engine_worker_test.)
#include "lib/job_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace engine {
namespace {

// A job as "kind what".
std::string describe(const EngineMessage& message) {
  if (const auto* load = std::get_if<LoadImage>(&message)) return "load " + load->image_path;
  if (const auto* thumbnail = std::get_if<GenerateThumbnail>(&message)) {
    return "thumbnail " + std::to_string(thumbnail->thumbnail_width);
  }
  return "process " + std::get<ProcessImage>(message).output_path;
}

class JobQueueTest : public ::testing::Test {
 protected:
  JobQueueTest() {
    // The report asks the queue for its length: it would deadlock if it ran under the lock.
    jobs_ = std::make_unique<JobQueue>([this](const QueuedJob& dropped) {
      reported_.push_back(describe(dropped.message) + " (" + std::to_string(jobs_->queued()) +
                          " queued)");
    });
  }

  void push(std::uint64_t owner, std::string path) {
    ASSERT_TRUE(jobs_->push(owner, LoadImage{std::move(path)}).has_value());
  }

  // The dropped jobs reported so far through the queue, as "kind what (n queued)".
  std::vector<std::string> reported() { return std::exchange(reported_, {}); }

  std::vector<std::string> reported_;
  std::unique_ptr<JobQueue> jobs_;
};

TEST_F(JobQueueTest, EachConnectionHasAtMostSixteenJobsQueuedOrRunning) {
  for (int i = 0; i < 16; ++i) push(1, "a.png");
  EXPECT_EQ(jobs_->push(1, LoadImage{"b.png"}).error(), JobQueue::Refusal::kTooManyJobs);
  push(2, "other connection.png");  // another connection is not affected

  // The running job still counts; once it has ended there is room for one more.
  auto running = jobs_->pop();
  ASSERT_TRUE(running);
  EXPECT_FALSE(jobs_->push(1, LoadImage{"b.png"}).has_value());
  jobs_->finished();
  push(1, "b.png");
  EXPECT_FALSE(jobs_->push(1, LoadImage{"c.png"}).has_value());
  // Dropped jobs free their places at once.
  EXPECT_TRUE(jobs_->cancel(1));
  push(1, "c.png");
}

TEST_F(JobQueueTest, AllConnectionsTogetherHaveAtMostSixtyFourJobsQueuedOrRunning) {
  // Owners that each stay within their own limit, as connections that queue and close do.
  std::uint64_t owner = 1;
  for (std::size_t i = 0; i < JobQueue::kMaxJobs; ++i) {
    if (i > 0 && i % 3 == 0) ++owner;
    push(owner, "a.png");
  }
  EXPECT_EQ(jobs_->push(owner + 1, LoadImage{"new.png"}).error(), JobQueue::Refusal::kQueueFull);
  // An owner at its own limit is told about its own limit first.
  JobQueue fresh([](const QueuedJob&) {});
  for (std::size_t i = 0; i < JobQueue::kMaxJobsPerOwner; ++i) {
    ASSERT_TRUE(fresh.push(9, LoadImage{"a.png"}).has_value());
  }
  EXPECT_EQ(fresh.push(9, LoadImage{"a.png"}).error(), JobQueue::Refusal::kTooManyJobs);

  // The running job counts until it has ended; then there is room for exactly one.
  ASSERT_TRUE(jobs_->pop());
  EXPECT_FALSE(jobs_->push(100, LoadImage{"new.png"}).has_value());
  jobs_->finished();
  ASSERT_TRUE(jobs_->push(100, LoadImage{"new.png"}, JobFacts{.id = "job-100"}).has_value());
  EXPECT_EQ(jobs_->push(101, LoadImage{"new.png"}).error(), JobQueue::Refusal::kQueueFull);

  // A job dropped by its id (as an operator clears a closed connection's jobs) frees its place,
  // and so do an owner's dropped jobs.
  EXPECT_TRUE(jobs_->cancel_job("job-100"));
  push(101, "new.png");
  EXPECT_EQ(jobs_->push(102, LoadImage{"new.png"}).error(), JobQueue::Refusal::kQueueFull);
  EXPECT_TRUE(jobs_->cancel(2));  // its three queued jobs
  EXPECT_EQ(reported().size(), 4u);
  for (int i = 0; i < 3; ++i) push(102, "new.png");
  EXPECT_EQ(jobs_->push(103, LoadImage{"new.png"}).error(), JobQueue::Refusal::kQueueFull);
}

TEST_F(JobQueueTest, AJobPastItsPointOfNoReturnIsNotStoppedAndNotCounted) {
  ASSERT_TRUE(jobs_->push(1, LoadImage{"a.png"}, JobFacts{.id = "job-a"}).has_value());
  auto running = jobs_->pop();
  // The worker passes the job's point of no return by requesting the stop itself, and wins.
  ASSERT_TRUE(running->stop.request_stop());
  EXPECT_FALSE(jobs_->cancel(1));
  EXPECT_FALSE(jobs_->cancel_job("job-a"));
  // Queued jobs behind it are still dropped, and only they make the answer true.
  push(1, "b.png");
  EXPECT_TRUE(jobs_->cancel(1));
  jobs_->finished();

  // A cancel that comes first wins: the worker's request then fails.
  ASSERT_TRUE(jobs_->push(1, LoadImage{"c.png"}, JobFacts{.id = "job-c"}).has_value());
  auto next = jobs_->pop();
  ASSERT_EQ(describe(next->message), "load b.png");  // dropped, to be reported
  jobs_->finished();
  next = jobs_->pop();
  ASSERT_EQ(describe(next->message), "load c.png");
  EXPECT_TRUE(jobs_->cancel_job("job-c"));
  EXPECT_FALSE(next->stop.request_stop());
  jobs_->finished();
}

TEST_F(JobQueueTest, CancelStopsOnlyTheCallersRunningJob) {
  push(1, "mine.png");
  push(2, "theirs.png");
  auto running = jobs_->pop();
  ASSERT_EQ(running->owner, 1u);
  const std::stop_token stop = running->stop.get_token();

  // Connection 2 has nothing running: its queued jobs are dropped and reported at once, in
  // order, each already out of the queue.
  ASSERT_TRUE(jobs_->push(2, GenerateThumbnail{64}).has_value());
  EXPECT_TRUE(jobs_->cancel(2));
  EXPECT_EQ(jobs_->queued(), 0u);
  EXPECT_EQ(reported(),
            (std::vector<std::string>{"load theirs.png (0 queued)", "thumbnail 64 (0 queued)"}));
  EXPECT_FALSE(stop.stop_requested());

  EXPECT_TRUE(jobs_->cancel(1));
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_FALSE(jobs_->cancel(1)) << "already stopping";
  jobs_->finished();
  EXPECT_FALSE(jobs_->cancel(1));
  EXPECT_FALSE(jobs_->cancel(2));
  EXPECT_TRUE(reported().empty());
}

TEST_F(JobQueueTest, JobsDroppedBehindTheCallersRunningJobAreReportedByTheWorkerInOrder) {
  push(1, "running.png");
  push(2, "theirs.png");
  ASSERT_TRUE(jobs_->push(1, GenerateThumbnail{256}).has_value());
  ASSERT_TRUE(jobs_->push(1, ProcessImage{"in.png", "out.zvc", {}}).has_value());
  auto running = jobs_->pop();

  EXPECT_TRUE(jobs_->cancel(1));
  // Nothing is reported before the running job has stopped ...
  EXPECT_TRUE(reported().empty());
  jobs_->finished();
  // ... then the worker takes the dropped jobs first, already stopped, in the order asked.
  auto first = jobs_->pop();
  EXPECT_TRUE(std::holds_alternative<GenerateThumbnail>(first->message));
  EXPECT_TRUE(first->stop.stop_requested());
  jobs_->finished();
  auto second = jobs_->pop();
  EXPECT_TRUE(std::holds_alternative<ProcessImage>(second->message));
  EXPECT_TRUE(second->stop.stop_requested());
  jobs_->finished();
  auto third = jobs_->pop();
  EXPECT_EQ(std::get<LoadImage>(third->message).image_path, "theirs.png");
  EXPECT_FALSE(third->stop.stop_requested());
}

TEST_F(JobQueueTest, ShutdownStopsTheRunningJobAndEndsTheQueue) {
  push(1, "running.png");
  push(2, "queued.png");
  auto running = jobs_->pop();
  EXPECT_FALSE(jobs_->wait_idle(std::chrono::milliseconds(10)));

  jobs_->shutdown();
  EXPECT_TRUE(running->stop.stop_requested());
  EXPECT_EQ(jobs_->push(3, LoadImage{"late.png"}).error(), JobQueue::Refusal::kClosed);
  EXPECT_FALSE(jobs_->pop());
  jobs_->finished();
  EXPECT_TRUE(jobs_->wait_idle(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace engine
