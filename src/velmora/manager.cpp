/*
 * Drives a print job through its stages: feeding swaths to a region writer on a thread pool,
 * joining the collected metadata, packing the container and reporting the statistics. Creation
 * wires the collector, progress reporter, pool and writer together, then prepares the pass table
 * and, where it applies, the dot cache. Running ends the writer and pool before metadata is
 * written, since packing needs the finished head data and metadata.json in the scratch directory.
 * Each stage hands its error straight back, and a stop request is looked at between swaths and
 * again before the metadata stage.
 */
#include "velmora/manager.hpp"

#include <fmt/format.h>

#include <map>

#include "lib/base/log.hpp"
#include "velmora/bitmap_sink.hpp"
#include "zorvane_container/container_writer.hpp"
#include "zorvane_container/job_metadata.hpp"

namespace engine::velmora {
namespace {

constexpr std::string_view kManagerTarget = "engine::velmora::manager";
const std::array<std::string, 5> kContainerEntries = {"metadata.json", "H0.bmp", "H1.bmp", "H2.bmp",
                                                      "H3.bmp"};

using Clock = std::chrono::steady_clock;

// The cast truncates, so a stage of 1.9 ms is logged as 1 ms.
long long to_millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Whether the output's directory is still where the container goes (when the job watches it).
std::expected<void, EngineError> still_there(const zorvane::OutputDirectory* output_directory) {
  // A null pointer means the caller holds no directory to watch, which counts as success.
  if (output_directory == nullptr) return {};
  if (auto checked = output_directory->check(); !checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace

std::expected<std::unique_ptr<ProcessingManager>, EngineError> ProcessingManager::create(
    std::shared_ptr<const Job> job, std::shared_ptr<const tintra3::Device> device,
    std::filesystem::path scratch_dir, Sender<ProgressMessage> progress, Rng* pass_rng,
    std::size_t worker_count, ProcessingPath path) {
  log::info(kManagerTarget, "Starting processing manager");
  // Both numbers are read before the job pointer is moved into the manager below; afterwards job
  // is null.
  const std::uint64_t swath_count = job->blueprint()->swath_count();
  const std::uint64_t height = job->blueprint()->height();
  auto manager = std::make_unique<ProcessingManager>(Private{}, std::move(job), std::move(device),
                                                     std::move(scratch_dir), path);

  auto [metadata_tx, metadata_rx] = make_channel<MetadataMessage>();
  auto collector = MetadataCollector::start(swath_count, std::move(metadata_rx));
  if (!collector) return std::unexpected(collector.error());
  manager->collector_.emplace(std::move(*collector));
  manager->metadata_ = std::move(metadata_tx);

  auto reporter = ProgressReporter::create(std::move(progress), swath_count);
  if (!reporter) return std::unexpected(reporter.error());
  manager->reporter_ = std::move(*reporter);

  // On the fast path the head files are never written: their bytes go straight into their
  // frames, whose blocks the pool's workers compress between regions.
  const std::filesystem::path scratch = manager->scratch_dir();
  // The scratch path, height and path choice are captured by value, so the factory does not depend
  // on this function's locals. Only the fast path passes on the executor and the stop token.
  auto make_sink = [scratch, height, fast = path == ProcessingPath::kFast](
                       zorvane::BlockExecutor& executor, std::stop_token stop) {
    return fast ? BitmapSink::create(scratch, height, &executor, std::move(stop))
                : BitmapSink::create(scratch, height);
  };
  auto pool = ThreadPool::create(worker_count);
  if (!pool) return std::unexpected(pool.error());
  manager->pool_ = std::move(*pool);
  // Created after the pool, the metadata sender and the reporter because it is wired to all three.
  auto writer = RegionWriter::create(*manager->pool_, make_sink, manager->metadata_,
                                     manager->reporter_->swath_sender());
  if (!writer) return std::unexpected(writer.error());
  manager->writer_ = std::move(*writer);

  const auto passes = static_cast<unsigned>(manager->job_->blueprint()->passes());
  const auto started = Clock::now();
  // A caller that supplies its own generator controls the random source of the table; with a null
  // pointer the table picks its own.
  manager->pass_table_ =
      pass_rng ? PassTable::generate(passes, *pass_rng) : PassTable::generate(passes);
  manager->times_.pass_table = Clock::now() - started;
  // A null cache is a normal state: one-pass jobs and jobs off the fast path leave it unset, and
  // the swath operations receive it that way.
  if (path == ProcessingPath::kFast && passes > 1) {
    manager->dot_cache_ = std::make_shared<DotCache>(passes, DotCache::kJobBudget);
  }
  return manager;
}

ProcessingManager::~ProcessingManager() = default;

std::expected<void, EngineError> ProcessingManager::run(
    std::stop_token stop, std::function<bool()> point_of_no_return,
    const zorvane::OutputDirectory* output_directory) {
  reporter_->report(StartSlicing{});
  const auto slicing_started = Clock::now();
  {
    // A stop ends the pool's work at the next region; the callback is gone before the pool.
    std::stop_callback stop_pool(stop, [this] { pool_->cancel(); });
    // The order matters: every swath is submitted first, then the writer finishes while the pool's
    // workers are still there to serve it, and only then is the pool shut down.
    if (auto fed = feed_swaths(stop, output_directory); !fed) return fed;
    if (auto written = writer_->finish(); !written) return written;
    if (auto shut = pool_->shutdown(); !shut) return shut;
  }
  // The writer was created on a reference to the pool, so it has to be destroyed first.
  writer_.reset();
  pool_.reset();
  times_.slicing = Clock::now() - slicing_started;

  // Catches a stop that came after the last swath was fed, before metadata or a container is
  // written.
  if (stop.stop_requested()) return std::unexpected(RuntimeError::cancelled());
  if (auto there = still_there(output_directory); !there) return there;
  auto stage_started = Clock::now();
  auto metadata = write_metadata();
  if (!metadata) return std::unexpected(metadata.error());
  times_.metadata = Clock::now() - stage_started;

  stage_started = Clock::now();
  if (auto packed = package(stop, std::move(point_of_no_return)); !packed) return packed;
  times_.packaging = Clock::now() - stage_started;
  log::debug(kManagerTarget,
             "Stage times: pass table {} ms, slicing {} ms, metadata {} ms, packaging {} ms",
             to_millis(times_.pass_table), to_millis(times_.slicing), to_millis(times_.metadata),
             to_millis(times_.packaging));
  return report_statistics(*metadata);
}

std::expected<void, EngineError> ProcessingManager::feed_swaths(
    const std::stop_token& stop, const zorvane::OutputDirectory* output_directory) {
  const Blueprint& blueprint = *job_->blueprint();
  // This holds its own copies of the shared pointers and the metadata sender, and they end when
  // the function returns, before the collector is joined.
  const SwathResources resources{device_, pass_table_, metadata_, path_, dot_cache_};
  for (std::uint64_t s = 0; s < blueprint.swath_count(); ++s) {
    // Waiting comes before the stop and directory checks because it can take long; a stop
    // requested or a directory lost meanwhile is then noticed before another swath is started.
    if (auto capacity = writer_->wait_for_capacity(); !capacity) return capacity;
    if (stop.stop_requested()) return std::unexpected(RuntimeError::cancelled());
    if (auto there = still_there(output_directory); !there) return there;
    // A failed send is only logged and the swath still runs; errors of the collector itself
    // surface when it is joined.
    if (!metadata_.send(SwathStarted{s})) {
      log::warn(kMetadataTarget, "Failed to send swath starting message");
    }
    if (auto submitted = writer_->submit(s, job_->swath_job(s, resources), blueprint.height());
        !submitted) {
      return submitted;
    }
  }
  return {};
}

std::expected<zorvane::JobMetadata, EngineError> ProcessingManager::write_metadata() {
  // The manager gives up its own sender before joining, so that it does not itself keep the
  // channel open while it waits for the collector. No metadata can be sent through metadata_ after
  // this.
  metadata_.reset();
  auto records = collector_->join();
  if (!records) return std::unexpected(records.error());

  auto metadata = zorvane::JobMetadata::build(job_->description(), *records);
  if (!metadata) return std::unexpected(metadata.error());
  if (auto written = zorvane::write_metadata_json(scratch_dir(), *metadata); !written) {
    return std::unexpected(written.error());
  }
  return metadata;
}

std::expected<void, EngineError> ProcessingManager::package(
    const std::stop_token& stop, std::function<bool()> point_of_no_return) {
  log::info(kManagerTarget, "Packaging files into zorVane container");
  reporter_->report(Packaging{});
  // On the fast path the head files exist only as the frames they were compressed into while
  // the job ran; only metadata.json is compressed here.
  std::map<std::string, std::filesystem::path> ready_frames;
  // Maps each container entry to its finished frame, so head H0 gives the key H0.bmp, matching the
  // names in kContainerEntries. Off the fast path the map stays empty and the writer works from
  // the files in the scratch directory.
  if (path_ == ProcessingPath::kFast) {
    for (std::string_view head : BitmapSink::kHeadNames) {
      ready_frames.emplace(fmt::format("{}.bmp", head), Bitmap::frame_path(scratch_dir(), head));
    }
  }
  // The stop token goes along so that packing can be cancelled too, and the callback is moved in
  // because this is its last use.
  auto packed =
      zorvane::ContainerWriter(/*allow_unnamed_file=*/true, stop, std::move(point_of_no_return))
          .write(scratch_dir(), kContainerEntries, job_->output_path(), ready_frames);
  if (!packed) return std::unexpected(packed.error());
  return {};
}

std::expected<void, EngineError> ProcessingManager::report_statistics(
    const zorvane::JobMetadata& metadata) {
  log::info(kManagerTarget, "Finishing up");
  reporter_->report(Finished{});
  nlohmann::json statistics;
  // The JSON library reports failure by exception, while callers here expect an error value. The
  // container has already been packed by now, so an error returned from this point does not mean
  // that the output is absent.
  try {
    statistics = zorvane::swath_statistics(metadata.swaths);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RuntimeError::json_serialization_failed(e.what()));
  }
  reporter_->report(Stats{std::move(statistics)});
  return {};
}

}  // namespace engine::velmora
