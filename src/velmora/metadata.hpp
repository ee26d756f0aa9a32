// MetadataCollector: the job's metadata collector thread, which turns the messages of the
// metadata channel into one SwathRecord per swath.
//
// The manager starts it with the receiving end of the metadata channel and keeps a sending end;
// the bitmap writer and the ink_count operations hold further ones. The thread ends once every
// sending end is gone and the queue is drained; join() then hands over the records. The
// collector thread is the only owner of the records while it runs; start and join are called
// from the manager's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <thread>

#include "lib/base/channel.hpp"
#include "lib/base/error.hpp"
#include "velmora/metadata_message.hpp"
#include "zorvane_container/swath_record.hpp"

namespace engine::velmora {

// Applies one message to `records` at the instant `now`: SwathStarted makes a fresh record
// (replacing any), SwathFinished sets processing_millis, InkCount adds to ink_counts; messages
// for a swath without a record are ignored.
void apply_metadata_message(zorvane::SwathRecords& records, const MetadataMessage& message,
                            std::chrono::steady_clock::time_point now);

// Receives until the channel closes and returns the records (the collector thread's body).
zorvane::SwathRecords collect_metadata(std::uint64_t swath_count,
                                       const Receiver<MetadataMessage>& receiver);

class MetadataCollector {
 public:
  // Starts the collector thread; fails (ProcessingFailed) when no thread can be started.
  static std::expected<MetadataCollector, EngineError> start(std::uint64_t swath_count,
                                                             Receiver<MetadataMessage> receiver);

  MetadataCollector(MetadataCollector&&) noexcept = default;
  MetadataCollector& operator=(MetadataCollector&&) = delete;
  // Waits for the thread if join() was not called (the channel must be closing).
  ~MetadataCollector();

  // Waits until every sending end is gone and returns the records; an allocation failure in
  // the thread becomes ProcessingFailed. Call once.
  std::expected<zorvane::SwathRecords, EngineError> join();

 private:
  MetadataCollector() = default;

  std::thread thread_;
  std::future<zorvane::SwathRecords> records_;
};

}  // namespace engine::velmora
