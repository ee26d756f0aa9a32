/*
 * Feeds one progress channel from two sides: report sends stage messages on the caller's thread,
 * while a background thread turns swath indices into slicing steps. create gives each side its own
 * sender, and the thread's loop ends when the swath channel closes. Packaging is the one report
 * that joins the thread first.
 */
#include "velmora/progress_reporter.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

#include "lib/base/log.hpp"
#include "lib/base/saturating.hpp"

namespace engine::velmora {
namespace {

constexpr std::string_view kReporterTarget = "engine::velmora::progress_reporter";

// The progress thread: one slicing step per swath index received, the first swath excepted
// ("start_slicing" stands for it).
void run_progress_thread(const Receiver<std::uint64_t>& swaths,
                         const Sender<ProgressMessage>& progress, std::uint64_t swath_count) {
  while (auto swath = swaths.recv()) {
    if (*swath == 0) continue;
    // A failed send is only logged, so the loop goes on draining indices until the channel closes.
    if (!progress.send(slicing_step(*swath, swath_count))) {
      log::warn(kReporterTarget, "Failed to send progress update");
    }
  }
}

}  // namespace

ProgressStep slicing_step(std::uint64_t swath, std::uint64_t swath_count) {
  // Swath 3 of 8 gives 0.375, then 35.625, truncated to 35, with the text "slicing_swath_4_8".
  const double fraction = static_cast<double>(swath) / static_cast<double>(swath_count);
  return {truncate_to_i32(fraction * static_cast<double>(kPackagingProgress)),
          fmt::format("slicing_swath_{}_{}", swath + 1, swath_count)};
}

std::expected<std::unique_ptr<ProgressReporter>, EngineError> ProgressReporter::create(
    Sender<ProgressMessage> progress, std::uint64_t swath_count) {
  auto [swath_tx, swath_rx] = make_channel<std::uint64_t>();
  // Copies progress, because the thread's lambda below moves the original away.
  auto reporter = std::make_unique<ProgressReporter>(Private{}, progress, std::move(swath_tx));
  try {
    reporter->thread_ =
        std::thread([swaths = std::move(swath_rx), progress = std::move(progress), swath_count] {
          run_progress_thread(swaths, progress, swath_count);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(RuntimeError::processing_failed(
        fmt::format("the progress thread could not be started: {}", e.what())));
  }
  return reporter;
}

void ProgressReporter::report(ProgressReport report) {
  struct Visitor {
    ProgressMessage operator()(StartSlicing) const {
      return ProgressStep{kSlicingStartProgress, "start_slicing"};
    }
    ProgressMessage operator()(Packaging) const {
      return ProgressStep{kPackagingProgress, "packaging"};
    }
    ProgressMessage operator()(Finished) const {
      return ProgressStep{kFinishedProgress, "finished"};
    }
    // The non-const reference lets the JSON be moved out of the report, which is visited as an
    // lvalue.
    ProgressMessage operator()(Stats& stats) const {
      return ProgressStatistics{std::move(stats.value)};
    }
  };
  if (std::holds_alternative<Packaging>(report)) wait_for_slicing_steps();
  if (!progress_.send(std::visit(Visitor{}, report))) {
    log::warn(kReporterTarget, "Failed to send progress message");
  }
}

void ProgressReporter::wait_for_slicing_steps() {
  // Must come before the join: while this sender lives, the channel stays open and the thread
  // keeps waiting for indices.
  swaths_.reset();
  if (thread_.joinable()) thread_.join();
}

ProgressReporter::~ProgressReporter() {
  swaths_.reset();
  // Destroying a joinable std::thread terminates the program, and joining could block while
  // another swath sender is alive.
  if (thread_.joinable()) thread_.detach();
}

}  // namespace engine::velmora
