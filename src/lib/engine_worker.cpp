#include "lib/engine_worker.hpp"

#include <fmt/format.h>

#include <exception>
#include <new>
#include <thread>

#include "lib/base/log.hpp"
#include "lib/progress_relay.hpp"
#include "lib/thumbnail_data_uri.hpp"
#include "primitive/thumbnail.hpp"
#include "tintra3/device.hpp"
#include "velmora/job.hpp"
#include "velmora/manager.hpp"

namespace engine {
namespace {

// An exception that escaped a library during a job, as the job's error value.
EngineError unexpected_failure(const char* what) {
  return RuntimeError::processing_failed(fmt::format("unexpected failure: {}", what));
}

}  // namespace

EngineWorker::EngineWorker(Sender<EngineEvent> events) : events_(std::move(events)) {
  auto [progress_tx, progress_rx] = make_channel<ProgressMessage>();
  progress_ = std::move(progress_tx);
  std::thread(run_progress_relay, std::move(progress_rx), events_).detach();
}

void EngineWorker::run(Receiver<EngineMessage> messages, Sender<EngineEvent> events) {
  EngineWorker worker(std::move(events));
  while (auto message = messages.recv()) worker.handle(std::move(*message));
}

void EngineWorker::handle(EngineMessage message) {
  const char* error_event = std::holds_alternative<LoadImage>(message) ? "image-load-error"
                            : std::holds_alternative<GenerateThumbnail>(message)
                                ? "thumbnail-error"
                                : "processing-error";
  // Library exceptions (allocation failures included) end the job, never the worker.
  std::optional<std::string> failure;
  try {
    std::visit(
        [this](auto&& job) {
          using Message = std::decay_t<decltype(job)>;
          if constexpr (std::is_same_v<Message, LoadImage>) load(job);
          if constexpr (std::is_same_v<Message, GenerateThumbnail>) thumbnail(job);
          if constexpr (std::is_same_v<Message, ProcessImage>) process(std::move(job));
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

void EngineWorker::load(const LoadImage& job) {
  log::info(log::kEngineTarget, "Loading image");
  emit("image-loading", nullptr);
  auto loaded = primitive::load_image(job.image_path);
  if (!loaded) return emit("image-load-error", loaded.error().to_json());
  emit("image-loaded", loaded->info);
  loaded_ = std::move(*loaded);
}

void EngineWorker::thumbnail(const GenerateThumbnail& job) {
  log::info(log::kEngineTarget, "Generating thumbnail");
  emit("thumbnail-processing", nullptr);
  if (!loaded_)
    return emit("thumbnail-error", EngineError(RuntimeError::no_image_loaded()).to_json());
  auto avif = primitive::make_thumbnail(loaded_->image, job.thumbnail_width, {});
  if (!avif) return emit("thumbnail-error", avif.error().to_json());
  emit("thumbnail-done", nlohmann::json{{"thumbnail", thumbnail_data_uri(*avif)}});
}

void EngineWorker::process(ProcessImage request) {
  log::info(log::kEngineTarget, "Processing image");
  if (!loaded_)
    return emit("processing-error", EngineError(RuntimeError::no_image_loaded()).to_json());

  // A job the pipeline cannot run is refused here, before the device or any file is made.
  auto job = velmora::Job::create(std::move(request), loaded_->width, loaded_->height);
  if (!job) return emit("processing-error", job.error().to_json());
  auto device = tintra3::set_up_device(loaded_->image, loaded_->width, loaded_->height,
                                       (*job)->device_config());
  if (!device) return emit("processing-error", device.error().to_json());

  auto manager = velmora::ProcessingManager::create(*job, *device, progress_);
  if (!manager) return emit("processing-error", manager.error().to_json());
  auto result = (*manager)->run();
  // The manager goes first, then the device; the last reference removes the scratch directory.
  manager->reset();
  device->reset();
  if (!result) emit("processing-error", result.error().to_json());
}

void EngineWorker::emit(std::string event_type, nlohmann::json event_data) {
  if (!events_.send(EngineEvent{std::move(event_type), std::move(event_data)})) {
    log::warn(log::kEngineTarget, "Failed to send event notification directly");
  }
}

}  // namespace engine
