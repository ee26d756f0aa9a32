// EngineWorker: the one thread that runs every image job of the daemon, one at a time, in the
// order the jobs were queued, and reports each outcome only as events. Every event of a job goes
// out through the worker, the Cancelled of a job dropped from the queue included.
//
// Its state (the loaded image, the last thumbnail made of it, the channel ends) belongs to the
// worker thread alone and is never locked. Jobs never throw out of handle(): every failure, an
// exception from a library included, becomes the job's single error event and the worker takes the
// next job. A job whose stop is requested ends at its next checkpoint with the error `Cancelled`,
// up to its point of no return (its work done, about to count): there the job requests its own
// stop, so that a later cancel finds nothing to stop and says so, and it completes; a job dropped
// from the queue before it ran only reports that error: the worker thread reports those it pops
// already stopped, and the queue's report of dropped jobs (make_queue), which only sends on the
// event channel, reports the others on the thread that cancelled them.
//
// With a StateBoard the worker keeps the clients' view of it current (the job it runs, the one
// that ended, the loaded image, the kept thumbnail): a job's running state is published before
// its first event and its end after its last one (the relay is drained first). With a
// JobHistory every processing job it takes up, and every one dropped from the queue, becomes a
// record, written on the worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/channel.hpp"
#include "lib/base/log_rate_limiter.hpp"
#include "lib/base/memory_budget.hpp"
#include "lib/base/messages.hpp"
#include "lib/history/job_history.hpp"
#include "lib/job_queue.hpp"
#include "lib/state_board.hpp"
#include "primitive/loaders/load_image.hpp"
#include "velmora/preflight.hpp"

namespace engine {

class EngineWorker {
 public:
  // Starts the daemon's worker: logs which sampler row kernels every job will use (picked once,
  // from the processor or ENGINE_SIMD), makes the job queue (make_queue) and starts the worker
  // thread (detached), which handles jobs until the queue is shut down. Returns the queue.
  static std::shared_ptr<JobQueue> start(Sender<EngineEvent> events,
                                         std::shared_ptr<StateBoard> board = nullptr,
                                         std::shared_ptr<history::JobHistory> history = nullptr);

  // The start-up housekeeping that may run only once this process is the one daemon (it holds
  // the port): removes the scratch directories that a killed daemon left, with a log line when
  // there were any. Callable from any thread.
  static void remove_abandoned_scratch();

  // A job queue whose jobs dropped while their owner had nothing running are reported on
  // `events` at once, each with its kind's error event carrying `Cancelled`.
  static std::shared_ptr<JobQueue> make_queue(
      Sender<EngineEvent> events, std::shared_ptr<StateBoard> board = nullptr,
      std::shared_ptr<history::JobHistory> history = nullptr);

  // Creates the progress channel and starts the (detached) progress relay.
  explicit EngineWorker(Sender<EngineEvent> events, std::shared_ptr<StateBoard> board = nullptr,
                        std::shared_ptr<history::JobHistory> history = nullptr);

  void handle(EngineMessage message, std::stop_token stop = {});
  // Runs one job taken from the queue: its state, its record, then handle(); `handled` is
  // called just before the job's last event (its result or its error) is sent, or else as soon as
  // handle() returns, before the job's end is published and recorded: the queue counts the job
  // as ended from then on, so that a client that has its result can queue a full set of jobs.
  void run_job(QueuedJob job, const std::function<void()>& handled = {});

 private:
  // The thread body: handles jobs until the queue is shut down.
  static void run(std::shared_ptr<JobQueue> jobs, Sender<EngineEvent> events,
                  std::shared_ptr<StateBoard> board, std::shared_ptr<history::JobHistory> history);
  // Waits until the progress relay has sent everything the job reported.
  void drain_progress();

  void load(const LoadImage& job, const std::stop_token& stop);
  void thumbnail(const GenerateThumbnail& job, const std::stop_token& stop);
  void process(ProcessImage request, const std::stop_token& stop);
  // Sends an event of the running job; before its last one (a result or an error) it ends the
  // job for the queue (finish_job) and sends what the progress relay still holds of the job.
  void emit(std::string event_type, nlohmann::json event_data);
  // Calls the running job's `handled` once, if it has not been called.
  void finish_job();
  // The line that a job logs as it starts ("Loading image", ...): at most kJobLinesPerSecond a
  // second, since a client can ask for failing jobs as fast as it likes; the count of the rest is
  // logged in one line before the next line written after that second.
  void log_job_start(std::string_view line);
  // The running job has done its work and is about to make it count (the image kept, the
  // thumbnail sent, the container put in place). True: it goes on, and from now on a stop
  // requested by a cancel finds the job already past stopping (the cancel answers false). False:
  // a stop came first, and the job ends with `Cancelled` instead.
  bool pass_point_of_no_return();
  // The daemon's memory budget with what the daemon holds now: its resident memory once the
  // memory it has freed is handed back to the system (the loaded image, the kept thumbnail and
  // colour table, the server's buffers, everything).
  static MemoryBudget memory_now();

  Sender<EngineEvent> events_;
  Sender<ProgressMessage> progress_;
  std::shared_ptr<StateBoard> board_;
  std::shared_ptr<history::JobHistory> history_;
  // What run_job was asked to call when the running job has ended for the queue.
  std::function<void()> job_handled_;
  // The error event data of the job being handled, if it reported one.
  std::optional<nlohmann::json> job_error_;
  static constexpr std::size_t kJobLinesPerSecond = 5;
  LogRateLimiter job_lines_{kJobLinesPerSecond, std::chrono::seconds(1)};
  // The stop of the job taken from the queue that is running (none for handle() alone).
  std::stop_source running_stop_{std::nostopstate};
  // The path the loaded image was loaded from, as the client gave it.
  std::string loaded_path_;
  std::optional<primitive::LoadedImage> loaded_;
  // The last thumbnail made of the loaded image, kept until the next image is loaded: a request
  // for the same width gets it again at once instead of another encoding. A failed or stopped
  // thumbnail or load leaves it as it is.
  struct KeptThumbnail {
    std::uint64_t width = 0;
    std::string data_uri;
  };
  std::optional<KeptThumbnail> thumbnail_;
  // The file the loaded image came from, so that no job writes its container over it.
  std::optional<velmora::FileIdentity> loaded_file_;
};

}  // namespace engine
