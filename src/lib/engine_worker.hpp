// EngineWorker: the one thread that runs every image job of the daemon, one at a time, in the
// order the jobs were queued, and reports each outcome only as events.
//
// Its state (the loaded image, the last thumbnail made of it, the channel ends) belongs to the
// worker thread alone and is never locked. Jobs never throw out of handle(): every failure, an
// exception from a library included, becomes the job's single error event and the worker takes the
// next job. A job whose stop is requested ends at its next checkpoint with the error `Cancelled`; a
// job dropped from the queue before it ran only reports that error.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "lib/base/channel.hpp"
#include "lib/base/job_queue.hpp"
#include "lib/base/messages.hpp"
#include "primitive/loaders/load_image.hpp"
#include "velmora/preflight.hpp"

namespace engine {

class EngineWorker {
 public:
  // Creates the progress channel and starts the (detached) progress relay.
  explicit EngineWorker(Sender<EngineEvent> events);

  // The thread body: handles jobs until the queue is shut down, or closed and drained.
  static void run(std::shared_ptr<JobQueue> jobs, Sender<EngineEvent> events);

  void handle(EngineMessage message, std::stop_token stop = {});

 private:
  void load(const LoadImage& job, const std::stop_token& stop);
  void thumbnail(const GenerateThumbnail& job, const std::stop_token& stop);
  void process(ProcessImage request, const std::stop_token& stop);
  void emit(std::string event_type, nlohmann::json event_data);

  Sender<EngineEvent> events_;
  Sender<ProgressMessage> progress_;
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
