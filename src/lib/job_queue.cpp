/*
 * Holds jobs in one deque between many callers and a single worker, under caps per owner and
 * overall. An accepted job stays counted until finished() runs for it or a cancel takes it out for
 * good, so the caps cover waiting and running work alike. State changes under one mutex; stop
 * requests and drop reports follow once it is released, acting on copies or on jobs already moved
 * out.
 */
#include "lib/job_queue.hpp"

#include <algorithm>
#include <vector>

#include "lib/base/log.hpp"

namespace engine {

std::expected<void, JobQueue::Refusal> JobQueue::push(std::uint64_t owner, EngineMessage message,
                                                      JobFacts facts, nlohmann::json parameters,
                                                      const std::function<void()>& announce) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(Refusal::kClosed);
    auto it = jobs_per_owner_.find(owner);
    if (it != jobs_per_owner_.end() && it->second >= kMaxJobsPerOwner) {
      return std::unexpected(Refusal::kTooManyJobs);
    }
    if (jobs_ >= kMaxJobs) return std::unexpected(Refusal::kQueueFull);
    // Counted only after all three checks, so a refusal leaves no count and no map entry behind.
    // An owner with 15 jobs gets its 16th; the next push finds 16 >= 16 and is refused.
    ++jobs_per_owner_[owner];
    ++jobs_;
    // Copied out first, since `facts` is moved into the job by the same initializer.
    std::string id = facts.id;
    queue_.push_back(QueuedJob{std::move(message), owner, std::stop_source(), std::move(id),
                               std::move(facts), std::move(parameters)});
    if (announce) announce();
  }
  changed_.notify_all();
  return {};
}

bool JobQueue::cancel(std::uint64_t owner) {
  std::vector<QueuedJob> report_now;
  std::stop_source running(std::nostopstate);
  std::size_t dropped_count = 0;
  {
    std::lock_guard lock(mutex_);
    std::vector<QueuedJob> dropped = take_queued(owner);
    dropped_count = dropped.size();
    const bool owns_running = running_owner_ == owner;
    const bool stops_running = owns_running && !running_stop_.stop_requested();
    if (!stops_running && dropped.empty()) return false;
    // The copy shares its stop state with the job, so the request made below still reaches this
    // job and not a successor popped once the mutex is free.
    if (stops_running) running = running_stop_;
    if (owns_running) {
      // The worker reports them, in order, as soon as the running job has ended.
      for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
        // Walking backwards with push_front keeps the order: of A, B first B and then A is put
        // back, leaving A, B at the front. Both stay counted until finished() runs for each.
        it->stop.request_stop();
        queue_.push_front(std::move(*it));
      }
    } else {
      release(owner, dropped.size());
      report_now = std::move(dropped);
    }
  }
  // Outside the lock: the running job's stop callbacks take locks of their own. The request
  // fails when the job has just passed its point of no return (it ends as it would have).
  const bool stopped_running = running.stop_possible() && running.request_stop();
  log::info(log::kEngineTarget, "Connection {} cancelled its jobs: {} running, {} queued", owner,
            stopped_running ? 1 : 0, dropped_count);
  for (const QueuedJob& job : report_now) report_dropped_(job);
  changed_.notify_all();
  return stopped_running || dropped_count > 0;
}

bool JobQueue::cancel_job(const std::string& id) {
  // Jobs queued without an id all have an empty one, so an empty `id` would match the first of
  // them.
  if (id.empty()) return false;
  std::optional<QueuedJob> dropped;
  std::stop_source running(std::nostopstate);
  {
    std::lock_guard lock(mutex_);
    if (running_owner_ && running_id_ == id && !running_stop_.stop_requested()) {
      running = running_stop_;
    } else {
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedJob& job) {
        return job.id == id && !job.stop.stop_requested();
      });
      if (it == queue_.end()) return false;
      dropped = std::move(*it);
      queue_.erase(it);
      release(dropped->owner, 1);
    }
  }
  // As in cancel(): false when the running job has just passed its point of no return.
  const bool stopped_running = running.stop_possible() && running.request_stop();
  if (dropped) report_dropped_(*dropped);
  changed_.notify_all();
  return stopped_running || dropped.has_value();
}

std::vector<QueuedJob> JobQueue::take_queued(std::uint64_t owner) {
  std::vector<QueuedJob> taken;
  std::deque<QueuedJob> kept;
  for (QueuedJob& job : queue_) {
    // Jobs dropped earlier and not yet reported keep their place.
    if (job.owner == owner && !job.stop.stop_requested()) {
      taken.push_back(std::move(job));
    } else {
      kept.push_back(std::move(job));
    }
  }
  queue_ = std::move(kept);
  return taken;
}

void JobQueue::release(std::uint64_t owner, std::size_t jobs) {
  auto it = jobs_per_owner_.find(owner);
  if (it == jobs_per_owner_.end()) return;
  // The clamp keeps the counts from wrapping below zero, and lowering both by the same number
  // keeps jobs_ the sum over the owners.
  const std::size_t ended = std::min(jobs, it->second);
  it->second -= ended;
  jobs_ -= ended;
  if (it->second == 0) jobs_per_owner_.erase(it);
}

void JobQueue::shutdown() {
  std::stop_source running(std::nostopstate);
  std::deque<QueuedJob> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The counts are left as they are: push() tests closed_ first, so they no longer decide
    // anything.
    dropped.swap(queue_);
    running = running_stop_;
  }
  if (running.stop_possible()) running.request_stop();
  changed_.notify_all();
}

bool JobQueue::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Looks at the running job only; jobs may still be waiting when this returns true.
  return changed_.wait_for(lock, timeout, [&] { return !running_owner_.has_value(); });
}

std::optional<QueuedJob> JobQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty() || closed_) return std::nullopt;
  QueuedJob job = std::move(queue_.front());
  queue_.pop_front();
  // Set under the same lock as the removal above, so a cancel finds the job either waiting or
  // running, never in neither place.
  running_owner_ = job.owner;
  running_id_ = job.id;
  running_stop_ = job.stop;
  return job;
}

void JobQueue::finished() {
  {
    std::lock_guard lock(mutex_);
    if (!running_owner_) return;
    release(*running_owner_, 1);
    running_owner_.reset();
    running_id_.clear();
    running_stop_ = std::stop_source(std::nostopstate);
  }
  changed_.notify_all();
}

std::size_t JobQueue::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace engine
