// The event notifier: the thread that sends every EngineEvent, in order, as a JSON-RPC
// notification to every subscriber of the `event` topic, and every state notice, in the same
// order, to every subscriber of the `state` topic, each rendered for its subscriber.
//
// Progress-only state notices come at most kStatesPerSecond a second: one that comes sooner
// waits, and is replaced by any newer notice; the newest is sent when its time comes, so the
// last state is never dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bin/engine/subscriber_registry.hpp"
#include "lib/base/channel.hpp"
#include "lib/base/messages.hpp"

namespace engine::server {

// The notification text for one subscriber:
// {"jsonrpc":"2.0","method":"event","params":{"result":{"event_data":..,"event_type":..},"subscription":id}}
std::string notification_text(const std::string& event_json, std::uint64_t subscription);

inline constexpr int kStatesPerSecond = 5;

// The state notification text for one subscriber:
// {"jsonrpc":"2.0","method":"state","params":{"result":<state>,"subscription":id}}
std::string state_notification_text(const std::string& state_json, std::uint64_t subscription);

// The thread body: runs until every sender of the event channel is gone and it is drained.
void run_event_notifier(Receiver<EngineEvent> events, std::shared_ptr<SubscriberRegistry> registry,
                        std::shared_ptr<SubscriberRegistry> state_registry = nullptr);

}  // namespace engine::server
