/*
 * Gathers the job's metadata messages into per-swath records on a separate thread. The loop owns
 * the records until the channel closes, so they need no lock; a packaged task's future then
 * carries them, or an exception thrown in the thread, to join().
 */
#include "velmora/metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <variant>

namespace engine::velmora {

void apply_metadata_message(zorvane::SwathRecords& records, const MetadataMessage& message,
                            std::chrono::steady_clock::time_point now) {
  // One overload per alternative of MetadataMessage: std::visit does not compile if a message type
  // has no handler.
  struct Visitor {
    zorvane::SwathRecords& records;
    std::chrono::steady_clock::time_point now;

    void operator()(const SwathStarted& m) const {
      records.insert_or_assign(m.swath, zorvane::SwathRecord{.start = now});
    }
    void operator()(const SwathFinished& m) const {
      auto record = records.find(m.swath);
      if (record == records.end()) return;
      // Whole milliseconds, rounded down (the clock is monotonic, so never negative).
      record->second.processing_millis = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - record->second.start)
              .count());
    }
    void operator()(const InkCount& m) const {
      auto record = records.find(m.swath);
      if (record == records.end()) return;
      auto& counts = record->second.ink_counts;
      // Regions report separately, so counts accumulate: two regions with 5 and 7 cyan dots leave
      // 12.
      for (std::size_t k = 0; k < std::min(counts.size(), m.counts.size()); ++k) {
        counts[k] += m.counts[k];
      }
    }
  };
  std::visit(Visitor{records, now}, message);
}

zorvane::SwathRecords collect_metadata(std::uint64_t swath_count,
                                       const Receiver<MetadataMessage>& receiver) {
  zorvane::SwathRecords records;
  records.reserve(swath_count);
  while (auto message = receiver.recv()) {
    // The clock is read on receipt, not on sending, so any time a message waits in the queue
    // shifts the swath's measured times.
    apply_metadata_message(records, *message, std::chrono::steady_clock::now());
  }
  return records;
}

std::expected<MetadataCollector, EngineError> MetadataCollector::start(
    std::uint64_t swath_count, Receiver<MetadataMessage> receiver) {
  MetadataCollector collector;
  std::packaged_task<zorvane::SwathRecords()> task([swath_count, receiver = std::move(receiver)] {
    return collect_metadata(swath_count, receiver);
  });
  // The future must be taken before the task is moved into the thread.
  collector.records_ = task.get_future();
  try {
    collector.thread_ = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    // thread_ is still empty here, so the collector's destructor has nothing to join.
    return std::unexpected(RuntimeError::processing_failed(
        fmt::format("the metadata collector thread could not be started: {}", e.what())));
  }
  return collector;
}

MetadataCollector::~MetadataCollector() {
  // Destroying a joinable std::thread would terminate the process; after join() or a move there is
  // none left to wait for.
  if (thread_.joinable()) thread_.join();
}

std::expected<zorvane::SwathRecords, EngineError> MetadataCollector::join() {
  if (thread_.joinable()) thread_.join();
  try {
    // Rethrows what the thread's task threw, and moves the records out, leaving the future empty.
    return records_.get();
  } catch (const std::exception& e) {
    return std::unexpected(RuntimeError::processing_failed(
        fmt::format("the metadata collector failed: {}", e.what())));
  }
}

}  // namespace engine::velmora
