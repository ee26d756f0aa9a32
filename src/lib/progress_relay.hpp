// The progress relay: the thread that turns a processing job's ProgressMessages into
// "image-processing" and "image-stats" events.
#pragma once

#include "lib/base/channel.hpp"
#include "lib/base/messages.hpp"

namespace engine {

// The thread body: runs until every sender of the progress channel is gone and it is drained.
void run_progress_relay(Receiver<ProgressMessage> progress, Sender<EngineEvent> events);

// The event a progress message becomes.
EngineEvent progress_event(ProgressMessage message);

}  // namespace engine
