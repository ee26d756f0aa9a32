#include "bin/engine/event_notifier.hpp"

#include <fmt/format.h>

namespace engine::server {

std::string notification_text(const std::string& event_json, std::uint64_t subscription) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"event","params":{{"result":{},"subscription":{}}}}})",
      event_json, subscription);
}

void run_event_notifier(Receiver<EngineEvent> events,
                        std::shared_ptr<SubscriberRegistry> registry) {
  while (auto event = events.recv()) {
    // nlohmann::json keeps object members in byte order, which is the order clients expect.
    nlohmann::json object = {{"event_data", std::move(event->event_data)},
                             {"event_type", std::move(event->event_type)}};
    const std::string event_json =
        object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    registry->for_each([&](std::uint64_t id, OutgoingQueue& queue) {
      queue.push(std::make_shared<const std::string>(notification_text(event_json, id)));
    });
  }
}

}  // namespace engine::server
