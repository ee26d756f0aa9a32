#include "lib/engine_worker.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <new>
#include <thread>
#include <utility>

#include "lib/base/log.hpp"
#include "lib/progress_relay.hpp"
#include "lib/thumbnail_data_uri.hpp"
#include "primitive/thumbnail.hpp"
#include "tintra3/operations/intensity/row_kernels.hpp"
#include "velmora/job.hpp"
#include "velmora/job_run.hpp"
#include "velmora/scratch_directory.hpp"

namespace engine {
namespace {

// An exception that escaped a library during a job, as the job's error value.
EngineError unexpected_failure(const char* what) {
  return RuntimeError::processing_failed(fmt::format("unexpected failure: {}", what));
}

// The error event a job of this kind ends with.
const char* error_event_type(const EngineMessage& message) {
  if (std::holds_alternative<LoadImage>(message)) return "image-load-error";
  if (std::holds_alternative<GenerateThumbnail>(message)) return "thumbnail-error";
  return "processing-error";
}

// Where every event of a job leaves the worker (the progress relay sends the progress events).
void send_event(const Sender<EngineEvent>& events, std::string event_type,
                nlohmann::json event_data) {
  if (!events.send(EngineEvent{std::move(event_type), std::move(event_data)})) {
    log::warn(log::kEngineTarget, "Failed to send event notification directly");
  }
}

// A processing job's record as it is known when the job is queued.
history::JobRecord queued_record(const QueuedJob& job) {
  history::JobRecord record;
  record.id = job.id;
  record.client = job.facts.owner.client;
  record.queued_at = job.facts.queued_at;
  record.parameters = job.parameters;
  if (const auto* process = std::get_if<ProcessImage>(&job.message)) {
    record.output_path = process->output_path;
  }
  return record;
}

// The one event of a job dropped from the queue before it ran, and its end in the state and in
// the history.
void report_dropped(const Sender<EngineEvent>& events, StateBoard* board,
                    history::JobHistory* history, const QueuedJob& job) {
  const nlohmann::json error = EngineError(RuntimeError::cancelled()).to_json();
  send_event(events, error_event_type(job.message), error);
  if (board) board->dropped(job.id);
  if (history && !job.id.empty() && std::holds_alternative<ProcessImage>(job.message)) {
    history::JobRecord record = queued_record(job);
    record.status = "cancelled";
    record.finished_at = rfc3339_now();
    record.error = error;
    history->save(record);
  }
}

}  // namespace

std::shared_ptr<JobQueue> EngineWorker::start(Sender<EngineEvent> events,
                                              std::shared_ptr<StateBoard> board,
                                              std::shared_ptr<history::JobHistory> history) {
  // Picked once, on first use; every job samples with it.
  log::info(log::kEngineTarget, "Sampler row kernels: {}",
            tintra3::simd_target_name(tintra3::row_kernels().target));
  // Chosen once, and logged, before the first job is checked against it.
  (void)daemon_memory_budget();
  std::shared_ptr<JobQueue> jobs = make_queue(events, board, history);
  std::thread(run, jobs, std::move(events), std::move(board), std::move(history)).detach();
  return jobs;
}

void EngineWorker::remove_abandoned_scratch() {
  if (const std::size_t removed = velmora::ScratchDirectory::remove_abandoned(); removed > 0) {
    log::info(log::kEngineTarget, "Removed {} scratch directories left by a stopped daemon",
              removed);
  }
}

std::shared_ptr<JobQueue> EngineWorker::make_queue(Sender<EngineEvent> events,
                                                   std::shared_ptr<StateBoard> board,
                                                   std::shared_ptr<history::JobHistory> history) {
  return std::make_shared<JobQueue>([events = std::move(events), board = std::move(board),
                                     history = std::move(history)](const QueuedJob& dropped) {
    report_dropped(events, board.get(), history.get(), dropped);
  });
}

EngineWorker::EngineWorker(Sender<EngineEvent> events, std::shared_ptr<StateBoard> board,
                           std::shared_ptr<history::JobHistory> history)
    : events_(std::move(events)), board_(std::move(board)), history_(std::move(history)) {
  auto [progress_tx, progress_rx] = make_channel<ProgressMessage>();
  progress_ = std::move(progress_tx);
  std::thread(run_progress_relay, std::move(progress_rx), events_, board_).detach();
}

void EngineWorker::run(std::shared_ptr<JobQueue> jobs, Sender<EngineEvent> events,
                       std::shared_ptr<StateBoard> board,
                       std::shared_ptr<history::JobHistory> history) {
  EngineWorker worker(std::move(events), std::move(board), std::move(history));
  while (auto job = jobs->pop()) {
    worker.run_job(std::move(*job), [&jobs] { jobs->finished(); });
  }
}

void EngineWorker::drain_progress() {
  auto done = std::make_shared<std::promise<void>>();
  auto drained = done->get_future();
  if (!progress_.send(ProgressFlush{std::move(done)})) return;
  drained.wait();
}

void EngineWorker::run_job(QueuedJob job, const std::function<void()>& handled) {
  if (job.stop.get_token().stop_requested()) {
    report_dropped(events_, board_.get(), history_.get(), job);
    if (handled) handled();
    return;
  }
  const auto* process = std::get_if<ProcessImage>(&job.message);
  std::optional<history::JobRecord> record;
  const auto started = std::chrono::steady_clock::now();
  if (board_) {
    if (process) {
      board_->started(job.id, loaded_ ? loaded_path_ : std::string(), process->output_path,
                      job.parameters);
    } else {
      const auto* load = std::get_if<LoadImage>(&job.message);
      board_->started(job.id, load ? load->image_path : loaded_path_, nullptr, nullptr);
    }
  }
  if (process && history_ && !job.id.empty()) {
    record = queued_record(job);
    record->status = "running";
    record->started_at = rfc3339_now();
    if (loaded_) {
      const nlohmann::json& info = loaded_->info;
      record->image_path = loaded_path_;
      record->file_name = info.value("file_name", "");
      record->width = loaded_->width;
      record->height = loaded_->height;
      record->color_type = info.value("color_type", "");
      const GeneralProcessingParameters& general = process->parameters.general;
      // Inches on paper: the image at 370 pixels per inch, widened by the calibration.
      const double inch = 0.0254;
      record->print_area = static_cast<double>(loaded_->width) / 370.0 * general.hcalibration *
                           inch * (static_cast<double>(loaded_->height) / 370.0) * inch;
    }
    history_->save(*record);
  }
  std::string output_path = process ? process->output_path : std::string();
  if (process) std::get<ProcessImage>(job.message).job_id = job.id;
  job_error_.reset();
  running_stop_ = job.stop;
  job_handled_ = handled;
  handle(std::move(job.message), job.stop.get_token());
  running_stop_ = std::stop_source(std::nostopstate);
  finish_job();
  // Everything the job reported is sent before its end is.
  drain_progress();
  const nlohmann::json cancelled = EngineError(RuntimeError::cancelled()).to_json();
  const std::string status =
      !job_error_ ? "completed" : (*job_error_ == cancelled ? "cancelled" : "failed");
  if (record) {
    record->status = status;
    record->finished_at = rfc3339_now();
    record->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (job_error_) record->error = *job_error_;
    if (board_ && status == "completed") {
      const JobTally tally = board_->tally();
      record->swaths = tally.swaths;
      record->dots = tally.dots;
      std::error_code ec;
      const auto bytes = std::filesystem::file_size(output_path, ec);
      if (!ec) record->container_bytes = bytes;
    }
    history_->save(*record);
  }
  if (board_) board_->ended(status);
}

void EngineWorker::handle(EngineMessage message, std::stop_token stop) {
  const char* error_event = error_event_type(message);
  // Dropped from the queue before it ran.
  if (stop.stop_requested()) {
    job_error_ = EngineError(RuntimeError::cancelled()).to_json();
    return send_event(events_, error_event, *job_error_);
  }
  // Library exceptions (allocation failures included) end the job, never the worker.
  std::optional<std::string> failure;
  try {
    std::visit(
        [this, &stop](auto&& job) {
          using Message = std::decay_t<decltype(job)>;
          if constexpr (std::is_same_v<Message, LoadImage>) load(job, stop);
          if constexpr (std::is_same_v<Message, GenerateThumbnail>) thumbnail(job, stop);
          if constexpr (std::is_same_v<Message, ProcessImage>) process(std::move(job), stop);
        },
        std::move(message));
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    log::error(log::kEngineTarget, "A job ended with an unexpected failure: {}", *failure);
    emit(error_event, unexpected_failure(failure->c_str()).to_json());
  }
}

void EngineWorker::load(const LoadImage& job, const std::stop_token& stop) {
  log_job_start("Loading image");
  emit("image-loading", nullptr);
  auto loaded = primitive::load_image(job.image_path, stop, memory_now());
  if (!loaded) return emit("image-load-error", loaded.error().to_json());
  if (!pass_point_of_no_return()) {
    return emit("image-load-error", EngineError(RuntimeError::cancelled()).to_json());
  }
  // The state has the image before the event says so: a client that asks on the event sees it.
  if (board_) board_->image_loaded(loaded->info, job.image_path);
  emit("image-loaded", loaded->info);
  loaded_ = std::move(*loaded);
  loaded_path_ = job.image_path;
  thumbnail_.reset();
  loaded_file_ = velmora::FileIdentity::of(job.image_path);
}

void EngineWorker::thumbnail(const GenerateThumbnail& job, const std::stop_token& stop) {
  log_job_start("Generating thumbnail");
  emit("thumbnail-processing", nullptr);
  if (!loaded_)
    return emit("thumbnail-error", EngineError(RuntimeError::no_image_loaded()).to_json());
  if (thumbnail_ && thumbnail_->width == job.thumbnail_width) {
    if (!pass_point_of_no_return()) {
      return emit("thumbnail-error", EngineError(RuntimeError::cancelled()).to_json());
    }
    log::info(log::kEngineTarget, "Thumbnail of width {} sent again: the image has not changed",
              job.thumbnail_width);
    return emit("thumbnail-done", nlohmann::json{{"thumbnail", thumbnail_->data_uri}});
  }
  auto avif = primitive::make_thumbnail(loaded_->image, job.thumbnail_width, stop, memory_now());
  if (!avif) return emit("thumbnail-error", avif.error().to_json());
  if (!pass_point_of_no_return()) {
    return emit("thumbnail-error", EngineError(RuntimeError::cancelled()).to_json());
  }
  thumbnail_ = KeptThumbnail{job.thumbnail_width, thumbnail_data_uri(*avif)};
  // Kept for getThumbnail before the event says it is done.
  if (board_) board_->thumbnail_made(thumbnail_->width, thumbnail_->data_uri);
  emit("thumbnail-done", nlohmann::json{{"thumbnail", thumbnail_->data_uri}});
}

void EngineWorker::process(ProcessImage request, const std::stop_token& stop) {
  log_job_start("Processing image");
  if (!loaded_)
    return emit("processing-error", EngineError(RuntimeError::no_image_loaded()).to_json());

  // A job the pipeline cannot run is refused here, before the device or any file is made.
  auto job = velmora::Job::create(std::move(request), loaded_->width, loaded_->height);
  if (!job) return emit("processing-error", job.error().to_json());
  auto run =
      velmora::JobRun::create(std::move(*job), *loaded_, loaded_file_, progress_, memory_now());
  if (!run) return emit("processing-error", run.error().to_json());
  auto result = (*run)->run(stop, [this] { return pass_point_of_no_return(); });
  // The run ends (its scratch directory removed) before its outcome is reported.
  run->reset();
  if (!result) emit("processing-error", result.error().to_json());
}

void EngineWorker::log_job_start(std::string_view line) {
  const auto admission = job_lines_.admit(LogRateLimiter::Clock::now());
  if (admission.unreported > 0) {
    log::info(log::kEngineTarget,
              "{} further jobs started without a line (at most {} a second are logged)",
              admission.unreported, kJobLinesPerSecond);
  }
  if (admission.write) log::info(log::kEngineTarget, "{}", line);
}

MemoryBudget EngineWorker::memory_now() {
  ::malloc_trim(0);
  return MemoryBudget{daemon_memory_budget(), resident_memory_bytes()};
}

bool EngineWorker::pass_point_of_no_return() {
  // The job's own stop request closes the door: a cancel's request after it changes nothing and
  // tells the cancel so, and one before it makes this one fail.
  if (!running_stop_.stop_possible()) return true;
  return running_stop_.request_stop();
}

void EngineWorker::emit(std::string event_type, nlohmann::json event_data) {
  const bool error = event_type.ends_with("-error");
  if (error) job_error_ = event_data;
  // A job's error or result is its last event, and the client may queue its next jobs as soon
  // as it has it: the queue must not count this job any more by then. (A processing job's
  // result comes through the progress relay; that job ends for the queue when it returns.)
  if (error || event_type == "image-loaded" || event_type == "thumbnail-done") {
    finish_job();
    // The progress the job reported (a processing job's swaths, through the relay) goes out
    // before its end: a client that reads up to the error must not find the failed job's
    // progress at the start of its next job's events.
    drain_progress();
  }
  send_event(events_, std::move(event_type), std::move(event_data));
}

void EngineWorker::finish_job() {
  if (const std::function<void()> handled = std::exchange(job_handled_, nullptr)) handled();
}

}  // namespace engine
