/*
 * Turns engine messages from one channel into JSON-RPC texts on subscribers' outgoing queues. A
 * single loop takes each message, sends it on the state path or the event path, and serialises it
 * there. The pacing data are locals of that loop, so they need no lock.
 */
#include "bin/engine/event_notifier.hpp"

#include <fmt/format.h>

#include <chrono>

namespace engine::server {

// The JSON goes in verbatim, so it must already be serialised; the doubled braces are fmt's escape
// for literal ones.
std::string notification_text(const std::string& event_json, std::uint64_t subscription) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"event","params":{{"result":{},"subscription":{}}}}})",
      event_json, subscription);
}

std::string state_notification_text(const std::string& state_json, std::uint64_t subscription) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"state","params":{{"result":{},"subscription":{}}}}})",
      state_json, subscription);
}

namespace {

// Sends `notice` to the state subscribers (only its one subscriber, when it names one).
void send_state(const StateNotice& notice, const SubscriberRegistry& state_registry) {
  state_registry.for_each_with_identity(
      [&](std::uint64_t id, OutgoingQueue& queue, const ClientIdentity* identity) {
        // Each subscriber gets its own rendering, since the viewer may differ; one without an
        // identity is rendered for a default viewer.
        const StateViewer viewer = identity ? identity->viewer() : StateViewer{};
        const std::string text =
            state_json(notice.state, viewer)
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        queue.push(std::make_shared<const std::string>(state_notification_text(text, id)));
      },
      notice.subscription);
  // Runs after the pushes, so whatever it queues lands behind the state, and runs even when nobody
  // subscribed.
  if (notice.delivered) notice.delivered();
}

}  // namespace

void run_event_notifier(Receiver<EngineEvent> events, std::shared_ptr<SubscriberRegistry> registry,
                        std::shared_ptr<SubscriberRegistry> state_registry) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStateGap = std::chrono::milliseconds(1000 / kStatesPerSecond);
  // Dating the last state one gap back (1000 / 5 = 200 ms) lets the first progress state leave at
  // once.
  Clock::time_point last_state = Clock::now() - kStateGap;
  std::shared_ptr<const StateNotice> waiting;  // a progress-only state not yet sent
  while (true) {
    std::optional<EngineEvent> event;
    if (waiting) {
      bool timed_out = false;
      // With the last state sent at 1000 ms and the time now 1150, this waits at most 50 ms.
      event = events.recv_for(last_state + kStateGap - Clock::now(), timed_out);
      if (timed_out) {
        if (state_registry) send_state(*waiting, *state_registry);
        waiting.reset();
        last_state = Clock::now();
        continue;
      }
    } else {
      event = events.recv();
    }
    if (!event) break;
    if (event->state) {
      std::shared_ptr<const StateNotice> notice = std::move(event->state);
      if (!state_registry) {
        if (notice->delivered) notice->delivered();
        continue;
      }
      // A notice for one subscriber leaves the held state and the pacing clock alone.
      if (notice->subscription) {
        send_state(*notice, *state_registry);
        continue;
      }
      // After a send at 1000 ms, a progress state at 1100 is held until 1200, and another at 1150
      // takes its place.
      if (notice->progress_only && Clock::now() - last_state < kStateGap) {
        waiting = std::move(notice);
        continue;
      }
      // The held state is older than this one; sending it later would take clients back in time.
      waiting.reset();
      send_state(*notice, *state_registry);
      last_state = Clock::now();
      continue;
    }
    // nlohmann::json keeps object members in byte order, which is the order clients expect.
    nlohmann::json object = {{"event_data", std::move(event->event_data)},
                             {"event_type", std::move(event->event_type)}};
    // Serialised once for all subscribers, as only the id differs; invalid UTF-8 is replaced
    // because a throw would escape the thread.
    const std::string event_json =
        object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    registry->for_each([&](std::uint64_t id, OutgoingQueue& queue) {
      queue.push(std::make_shared<const std::string>(notification_text(event_json, id)));
    });
  }
}

}  // namespace engine::server
