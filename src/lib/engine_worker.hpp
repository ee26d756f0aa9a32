// EngineWorker: the one thread that runs every image job of the daemon, one at a time, in the
// order the messages arrive, and reports each outcome only as events.
//
// Its state (the loaded image, the channel ends) belongs to the worker thread alone and is never
// locked. Jobs never throw out of handle(): every failure, an exception from a library
// included, becomes the job's single error event and the worker takes the next message.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/base/channel.hpp"
#include "lib/base/messages.hpp"
#include "primitive/loaders/load_image.hpp"

namespace engine {

class EngineWorker {
 public:
  // Creates the progress channel and starts the (detached) progress relay.
  explicit EngineWorker(Sender<EngineEvent> events);

  // The thread body: handles messages until the message channel is closed and drained.
  static void run(Receiver<EngineMessage> messages, Sender<EngineEvent> events);

  void handle(EngineMessage message);

 private:
  void load(const LoadImage& job);
  void thumbnail(const GenerateThumbnail& job);
  void process(ProcessImage request);
  void emit(std::string event_type, nlohmann::json event_data);

  Sender<EngineEvent> events_;
  Sender<ProgressMessage> progress_;
  std::optional<primitive::LoadedImage> loaded_;
};

}  // namespace engine
