// ProgressReporter: turns a processing job's progress into progress steps and statistics on the
// engine worker's progress channel.
//
// The manager reports the fixed stages itself (report); a progress thread receives the index of
// every swath the bitmap writer starts on the swath channel and sends the slicing step for it.
// Before "packaging" is reported, the reporter drops its own swath sender and waits for the
// progress thread to drain the channel, so a client sees the slicing steps before "packaging"
// and its progress only grows; this wait ends once the bitmap writer's swath sender is gone too
// (after the pool's shutdown). report and swath_sender are called from the manager's thread;
// the progress thread shares nothing with the reporter but the channels.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "lib/base/channel.hpp"
#include "lib/base/error.hpp"
#include "lib/base/messages.hpp"
#include "velmora/metadata_message.hpp"

namespace engine::velmora {

// The progress values of a job's stages: slicing runs from the start up to packaging.
inline constexpr std::int32_t kSlicingStartProgress = 0;
inline constexpr std::int32_t kPackagingProgress = 95;
inline constexpr std::int32_t kFinishedProgress = 100;

// The manager's direct reports.
struct StartSlicing {};  // kSlicingStartProgress, "start_slicing"
struct Packaging {};     // kPackagingProgress, "packaging"
struct Finished {};      // kFinishedProgress, "finished"
struct Stats {           // the per-swath statistics, sent as statistics rather than a step
  nlohmann::json value;
};
using ProgressReport = std::variant<StartSlicing, Packaging, Finished, Stats>;

// The progress step for the start of swath `swath` (from 1) of `swath_count`: s ÷ N × 95
// (kPackagingProgress) in
// double precision, truncated toward zero and saturated to 32 bits (0 when not a number), with
// the text "slicing_swath_<s + 1>_<N>".
ProgressStep slicing_step(std::uint64_t swath, std::uint64_t swath_count);

class ProgressReporter {
 public:
  // Creates the swath channel and starts the progress thread with its own progress sender;
  // fails (ProcessingFailed) when no thread can be started.
  static std::expected<std::unique_ptr<ProgressReporter>, EngineError> create(
      Sender<ProgressMessage> progress, std::uint64_t swath_count);

  // Sends the report's message; a failed send is a warning. Packaging first waits for every
  // slicing step (see above).
  void report(ProgressReport report);

  // A sending end of the swath channel, for the bitmap writer.
  SwathIndexSender swath_sender() const { return swaths_; }

  // Drops the reporter's swath sender and waits until the progress thread has sent the step of
  // every swath index it received. Returns at once when called again.
  void wait_for_slicing_steps();

  struct Private {};
  ProgressReporter(Private, Sender<ProgressMessage> progress, SwathIndexSender swaths)
      : progress_(std::move(progress)), swaths_(std::move(swaths)) {}
  // Leaves the progress thread to end by itself once the swath channel closes.
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

 private:
  Sender<ProgressMessage> progress_;
  SwathIndexSender swaths_;
  std::thread thread_;
};

}  // namespace engine::velmora
