// JobQueue: the message channel from the RPC handlers to the engine worker, with an owner per
// job so that a connection can stop its own work and no client can fill the queue.
//
// Jobs wait in arrival order. Each carries the number of the connection that asked for it and
// a stop source: cancel(owner) requests a stop of that owner's running job and drops its queued
// ones; shutdown() stops the running job and closes the queue. A connection may have at most
// kMaxJobsPerOwner jobs queued or running at once, and all connections together kMaxJobs; a
// connection's closing does not cancel its jobs (another client may be waiting for their
// results), and they count toward kMaxJobs until they end, so a client that queues and leaves,
// over and over, still cannot queue more than that.
//
// Every job has an id (a UUID, given by whoever queues it); cancel_job(id) stops or drops the
// one job with that id, whoever queued it.
//
// A dropped job still ends with its one error event carrying `Cancelled`, which the engine
// worker sends: when the owner's job is running, the dropped jobs go to the front of the queue
// already stopped, so the worker reports them, in order, right after the running job has
// stopped; otherwise cancel() hands them at once, in order, to the worker's report of dropped
// jobs (the `DroppedJobs` the queue was made with), so they never wait behind another client's
// job.
//
// push, cancel, shutdown and wait_idle may be called from any thread; pop and finished are
// called by the one engine worker thread. One mutex guards the state; it is never held while
// a dropped job is reported or a stop callback runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/base/engine_state.hpp"
#include "lib/base/messages.hpp"

namespace engine {

struct QueuedJob {
  EngineMessage message;
  std::uint64_t owner = 0;  // the connection number
  std::stop_source stop;
  std::string id;             // the job's UUID; empty for jobs queued without one
  JobFacts facts;             // who asked for it and when, as the state shows it
  nlohmann::json parameters;  // a processing job's parameters as the client sent them
};

class JobQueue {
 public:
  static constexpr std::size_t kMaxJobsPerOwner = 16;
  static constexpr std::size_t kMaxJobs = 64;

  // kTooManyJobs: the owner has kMaxJobsPerOwner; kQueueFull: all owners have kMaxJobs.
  enum class Refusal { kTooManyJobs, kQueueFull, kClosed };

  // Reports a job that cancel() dropped while its owner had nothing running; called on the
  // thread that called cancel(), once per job, in the order the jobs were queued. The queue
  // must be given one (EngineWorker::make_queue gives the worker's).
  using DroppedJobs = std::function<void(const QueuedJob& dropped)>;

  explicit JobQueue(DroppedJobs report_dropped) : report_dropped_(std::move(report_dropped)) {}

  // Queues `message` for `owner`; refused when the owner already has kMaxJobsPerOwner jobs
  // queued or running, when kMaxJobs are queued or running in all, or once the queue is shut
  // down.
  // `facts.id` is the job's id; `announce`, when given, is called under the queue's lock once
  // the job is accepted, before the worker can take it up (it must not call the queue).
  std::expected<void, Refusal> push(std::uint64_t owner, EngineMessage message, JobFacts facts = {},
                                    nlohmann::json parameters = nullptr,
                                    const std::function<void()>& announce = {});

  // Stops `owner`'s running job and drops its queued jobs; true when there was any, each of which
  // then ends with `Cancelled`. A running job that has passed its point of no return (its stop
  // already requested by the job itself, see EngineWorker) is not stopped and does not count.
  bool cancel(std::uint64_t owner);

  // Stops the job with `id` if it runs (and has not passed its point of no return), or drops it
  // if it waits (reported at once); true when there was one. Whoever queued it.
  bool cancel_job(const std::string& id);

  // Stops the running job, drops every queued job and closes the queue: pop() then returns
  // nothing and push() is refused.
  void shutdown();

  // Waits until no job is running (or `timeout` has passed); true when none is.
  bool wait_idle(std::chrono::milliseconds timeout);

  // The engine worker: waits for the next job and marks it running; nothing once the queue is
  // shut down (which drops every queued job). A job whose stop is already requested was dropped
  // by cancel() and is only to be reported.
  std::optional<QueuedJob> pop();
  // The engine worker: the job that pop() returned has ended.
  void finished();

  // How many jobs wait to run.
  std::size_t queued() const;

 private:
  // Takes `owner`'s queued jobs out of the queue, in order; the caller holds the mutex.
  std::vector<QueuedJob> take_queued(std::uint64_t owner);
  // Counts `jobs` of `owner` as ended; the caller holds the mutex.
  void release(std::uint64_t owner, std::size_t jobs);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<QueuedJob> queue_;
  std::map<std::uint64_t, std::size_t> jobs_per_owner_;  // queued or running
  std::size_t jobs_ = 0;                                 // the sum of jobs_per_owner_
  std::optional<std::uint64_t> running_owner_;
  std::string running_id_;
  std::stop_source running_stop_{std::nostopstate};
  bool closed_ = false;
  DroppedJobs report_dropped_;
};

}  // namespace engine
