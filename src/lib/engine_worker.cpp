#include "lib/engine_worker.hpp"

#include <fmt/format.h>

#include <exception>
#include <new>
#include <thread>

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

// The one event of a job dropped from the queue before it ran.
void report_dropped(const Sender<EngineEvent>& events, const EngineMessage& message) {
  send_event(events, error_event_type(message), EngineError(RuntimeError::cancelled()).to_json());
}

}  // namespace

std::shared_ptr<JobQueue> EngineWorker::start(Sender<EngineEvent> events) {
  // Picked once, on first use; every job samples with it.
  log::info(log::kEngineTarget, "Sampler row kernels: {}",
            tintra3::simd_target_name(tintra3::row_kernels().target));
  std::shared_ptr<JobQueue> jobs = make_queue(events);
  std::thread(run, jobs, std::move(events)).detach();
  return jobs;
}

void EngineWorker::remove_abandoned_scratch() {
  if (const std::size_t removed = velmora::ScratchDirectory::remove_abandoned(); removed > 0) {
    log::info(log::kEngineTarget, "Removed {} scratch directories left by a stopped daemon",
              removed);
  }
}

std::shared_ptr<JobQueue> EngineWorker::make_queue(Sender<EngineEvent> events) {
  return std::make_shared<JobQueue>([events = std::move(events)](const EngineMessage& dropped) {
    report_dropped(events, dropped);
  });
}

EngineWorker::EngineWorker(Sender<EngineEvent> events) : events_(std::move(events)) {
  auto [progress_tx, progress_rx] = make_channel<ProgressMessage>();
  progress_ = std::move(progress_tx);
  std::thread(run_progress_relay, std::move(progress_rx), events_).detach();
}

void EngineWorker::run(std::shared_ptr<JobQueue> jobs, Sender<EngineEvent> events) {
  EngineWorker worker(std::move(events));
  while (auto job = jobs->pop()) {
    worker.handle(std::move(job->message), job->stop.get_token());
    jobs->finished();
  }
}

void EngineWorker::handle(EngineMessage message, std::stop_token stop) {
  const char* error_event = error_event_type(message);
  // Dropped from the queue before it ran.
  if (stop.stop_requested()) return report_dropped(events_, message);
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
  log::info(log::kEngineTarget, "Loading image");
  emit("image-loading", nullptr);
  auto loaded = primitive::load_image(job.image_path, stop);
  if (!loaded) return emit("image-load-error", loaded.error().to_json());
  emit("image-loaded", loaded->info);
  loaded_ = std::move(*loaded);
  thumbnail_.reset();
  loaded_file_ = velmora::FileIdentity::of(job.image_path);
}

void EngineWorker::thumbnail(const GenerateThumbnail& job, const std::stop_token& stop) {
  log::info(log::kEngineTarget, "Generating thumbnail");
  emit("thumbnail-processing", nullptr);
  if (!loaded_)
    return emit("thumbnail-error", EngineError(RuntimeError::no_image_loaded()).to_json());
  if (thumbnail_ && thumbnail_->width == job.thumbnail_width) {
    log::info(log::kEngineTarget, "Thumbnail of width {} sent again: the image has not changed",
              job.thumbnail_width);
    return emit("thumbnail-done", nlohmann::json{{"thumbnail", thumbnail_->data_uri}});
  }
  auto avif = primitive::make_thumbnail(loaded_->image, job.thumbnail_width, stop);
  if (!avif) return emit("thumbnail-error", avif.error().to_json());
  thumbnail_ = KeptThumbnail{job.thumbnail_width, thumbnail_data_uri(*avif)};
  emit("thumbnail-done", nlohmann::json{{"thumbnail", thumbnail_->data_uri}});
}

void EngineWorker::process(ProcessImage request, const std::stop_token& stop) {
  log::info(log::kEngineTarget, "Processing image");
  if (!loaded_)
    return emit("processing-error", EngineError(RuntimeError::no_image_loaded()).to_json());

  // A job the pipeline cannot run is refused here, before the device or any file is made.
  auto job = velmora::Job::create(std::move(request), loaded_->width, loaded_->height);
  if (!job) return emit("processing-error", job.error().to_json());
  auto run = velmora::JobRun::create(std::move(*job), *loaded_, loaded_file_, progress_);
  if (!run) return emit("processing-error", run.error().to_json());
  auto result = (*run)->run(stop);
  // The run ends (its scratch directory removed) before its outcome is reported.
  run->reset();
  if (!result) emit("processing-error", result.error().to_json());
}

void EngineWorker::emit(std::string event_type, nlohmann::json event_data) {
  send_event(events_, std::move(event_type), std::move(event_data));
}

}  // namespace engine
