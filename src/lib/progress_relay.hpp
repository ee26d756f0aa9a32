// The progress relay: the thread that turns a processing job's ProgressMessages into
// "image-processing" and "image-stats" events.
#pragma once

#include <memory>

#include "lib/base/channel.hpp"
#include "lib/base/messages.hpp"
#include "lib/state_board.hpp"

namespace engine {

// The thread body: runs until every sender of the progress channel is gone and it is drained.
// Each step and each statistics value also goes to `board` (when given), after its event; a
// ProgressFlush is fulfilled once everything before it has been sent.
void run_progress_relay(Receiver<ProgressMessage> progress, Sender<EngineEvent> events,
                        std::shared_ptr<StateBoard> board = nullptr);

// The event a progress step or statistics value becomes.
EngineEvent progress_event(ProgressMessage message);

}  // namespace engine
