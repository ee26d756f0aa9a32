// ProcessingManager: runs one print job from the set-up device to the finished container file.
//
// Construction starts the metadata collector, the progress reporter, the worker pool and the
// region writer with its bitmap writer thread over the four head bitmaps, and draws the key of the
// job's pass table. run() feeds the region writer swath by swath, finishes it, shuts the pool down,
// writes metadata.json, packs the container at the output path and reports the last progress
// steps and the statistics. On the fast path (what jobs use) the head files are never written:
// their bytes go straight into their container frames, whose 64 KiB blocks the pool's workers
// compress between regions, so scratch holds only the four frames and metadata.json; and
// multi-pass swaths share what they sample through a DotCache. The reference path keeps the
// literal form (head files, packed after the last swath) for tests and benchmarks. Both run on
// the engine worker thread; the parallel work happens in the threads the manager starts.
// Dropping the manager (also after a failure) ends every thread it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "lib/base/channel.hpp"
#include "lib/base/error.hpp"
#include "lib/base/messages.hpp"
#include "tintra3/device.hpp"
#include "velmora/dot_cache.hpp"
#include "velmora/job.hpp"
#include "velmora/metadata.hpp"
#include "velmora/metadata_message.hpp"
#include "velmora/pass_table.hpp"
#include "velmora/processing_path.hpp"
#include "velmora/progress_reporter.hpp"
#include "velmora/region_writer.hpp"
#include "velmora/thread_pool.hpp"
#include "velmora/util.hpp"
#include "zorvane_container/output_directory.hpp"

namespace engine::velmora {

// How long each stage of a job took.
struct StageTimes {
  std::chrono::nanoseconds pass_table{};
  std::chrono::nanoseconds slicing{};    // from the first swath to the pool's shutdown
  std::chrono::nanoseconds metadata{};   // collecting the records and writing metadata.json
  std::chrono::nanoseconds packaging{};  // writing the container
};

class ProcessingManager {
 public:
  // `scratch_dir` is the job's scratch directory, which must outlive the manager (JobRun owns
  // both). `pass_rng` draws the pass table's key; null uses the thread's generator seeded by the
  // system (tests and benchmarks pass a seeded one to make a job reproducible). `worker_count`
  // 0 uses one worker per logical processor. `path` kReference runs the literal form that tests
  // and benchmarks check the fast path against; jobs keep the default.
  static std::expected<std::unique_ptr<ProcessingManager>, EngineError> create(
      std::shared_ptr<const Job> job, std::shared_ptr<const tintra3::Device> device,
      std::filesystem::path scratch_dir, Sender<ProgressMessage> progress, Rng* pass_rng = nullptr,
      std::size_t worker_count = 0, ProcessingPath path = ProcessingPath::kFast);

  // Runs the job once; on success the container exists at the job's output path. A stop
  // requested on `stop` ends the job at the next region or container read buffer with
  // `Cancelled`: no container is written and an earlier file at the output path stays whole.
  // `point_of_no_return`, when given, is asked just before the finished container is put in
  // place (see ContainerWriter): false ends the job with `Cancelled`. `output_directory`, when
  // given, is checked before every swath and before the packaging: a directory removed, moved
  // away or replaced ends the job with its IoError there, without the rest of the work.
  std::expected<void, EngineError> run(std::stop_token stop = {},
                                       std::function<bool()> point_of_no_return = {},
                                       const zorvane::OutputDirectory* output_directory = nullptr);

  std::uint64_t swath_count() const { return job_->blueprint()->swath_count(); }
  const StageTimes& stage_times() const { return times_; }
  // Lets `observer` run the frame blocks of the job (a benchmark times them). Call before run();
  // `observer` must outlive the manager.
  void observe_blocks(ThreadPool::BlockObserver* observer) { pool_->set_block_observer(observer); }

  struct Private {};
  ProcessingManager(Private, std::shared_ptr<const Job> job,
                    std::shared_ptr<const tintra3::Device> device,
                    std::filesystem::path scratch_dir, ProcessingPath path)
      : job_(std::move(job)),
        device_(std::move(device)),
        scratch_dir_(std::move(scratch_dir)),
        path_(path) {}
  ~ProcessingManager();
  ProcessingManager(const ProcessingManager&) = delete;
  ProcessingManager& operator=(const ProcessingManager&) = delete;

 private:
  std::expected<void, EngineError> feed_swaths(const std::stop_token& stop,
                                               const zorvane::OutputDirectory* output_directory);
  // Collects the swath records and writes metadata.json.
  std::expected<zorvane::JobMetadata, EngineError> write_metadata();
  std::expected<void, EngineError> package(const std::stop_token& stop,
                                           std::function<bool()> point_of_no_return);
  std::expected<void, EngineError> report_statistics(const zorvane::JobMetadata& metadata);

  const std::filesystem::path& scratch_dir() const { return scratch_dir_; }

  std::shared_ptr<const Job> job_;
  std::shared_ptr<const tintra3::Device> device_;
  std::filesystem::path scratch_dir_;
  ProcessingPath path_;
  std::shared_ptr<const PassTable> pass_table_;
  std::shared_ptr<DotCache> dot_cache_;  // multi-pass jobs on the fast path
  StageTimes times_;
  // Declared so that they are dropped in this order: the region writer (its thread's metadata
  // sender), the pool (the operations' metadata senders of queued regions), then the manager's
  // metadata sender, then the collector, which can only finish once every sender is gone.
  std::optional<MetadataCollector> collector_;
  MetadataSender metadata_;
  std::unique_ptr<ProgressReporter> reporter_;
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<RegionWriter> writer_;
};

}  // namespace engine::velmora
