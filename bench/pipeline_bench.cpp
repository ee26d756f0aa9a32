// Regions per second through the worker pool with the real operations (read_source, pass_mask,
// ink_count) and the real head bitmap writer, and the share of the workers' time that each
// operation takes. One figure per job kind: one pass, four passes bidirectional with ink
// offsets, and a CMYK image that needs no colour conversion. Also the time to draw the pass
// table and the peak resident memory.
//
// Usage: pipeline_bench [image width, default 1000] [image height, default 800]

#include <sys/resource.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/processors.hpp"
#include "tintra3/device.hpp"
#include "velmora/bitmap_sink.hpp"
#include "velmora/job.hpp"
#include "velmora/pass_table.hpp"
#include "velmora/region_writer.hpp"
#include "velmora/scratch_directory.hpp"
#include "velmora/thread_pool.hpp"

namespace {

using namespace engine;
using namespace engine::velmora;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread's processor time in nanoseconds: unlike the wall clock it does not count
// the time the thread waits for a processor on a busy machine.
std::uint64_t thread_nanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// Runs another operation and adds the processor time it took to a counter.
class TimedOperation final : public Operation {
 public:
  // Takes over the wrapped operation but only refers to the counter, so the counter has to outlive
  // the timer and any call of run().
  TimedOperation(std::unique_ptr<const Operation> inner, std::atomic<std::uint64_t>& nanos)
      : inner_(std::move(inner)), nanos_(nanos) {}
  // Both clock readings are taken on the thread that runs the operation, so their difference is
  // that thread's processor time inside inner_->run(). The method is const but still updates the
  // counter, which it reaches through a reference; the addition is atomic because workers may
  // finish regions at the same moment.
  void run(Region& region) const override {
    const std::uint64_t start = thread_nanos();
    inner_->run(region);
    nanos_.fetch_add(thread_nanos() - start);
  }

 private:
  std::unique_ptr<const Operation> inner_;
  std::atomic<std::uint64_t>& nanos_;
};

// A smooth image with some noise: colour gradients across, a ramp down.
primitive::SharedImage make_image(primitive::ColorType type, std::uint64_t width,
                                  std::uint64_t height) {
  const std::size_t channels = primitive::channel_count(type);
  std::vector<std::uint8_t> data(width * height * channels);
  // The fixed seed gives the same noise in every run, so figures from different runs describe the
  // same image.
  std::mt19937 rng(7);
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        // Channel c repeats every 628 / (c + 1) columns or so: about 628 for the first and 314 for
        // the second. The wave stays within 27.5 to 227.5 and the noise adds -20 to 20, so values
        // lie between 7.5 and 247.5 and fit a byte even before the clamp.
        const double wave = 127.5 + 100 * std::sin(0.01 * static_cast<double>(x * (c + 1) + y));
        data[(y * width + x) * channels + c] = static_cast<std::uint8_t>(
            std::clamp(wave + static_cast<double>(rng() % 41) - 20, 0.0, 255.0));
      }
    }
  }
  return std::make_shared<const primitive::ImageBuffer>(type, width, height, std::move(data));
}

// One benchmark case. The offsets are per ink in dots of the request's order; voffset is kept
// apart here and joined to them when the request is built.
struct Scenario {
  const char* name;
  primitive::ColorType type;
  std::int32_t passes;
  bool bidirectional;
  std::int32_t voffset;
  std::array<std::int32_t, 4> offsets;
};

void run(const Scenario& scenario, std::uint64_t image_width, std::uint64_t image_height) {
  ProcessImage request;
  request.parameters.intensities = {100, 100, 100, 100};
  // The request takes five values: the four ink offsets, then voffset. The bidirectional scenario
  // thus sends {0, 12, 5, -3, -6}.
  request.parameters.offsets = {scenario.offsets[0], scenario.offsets[1], scenario.offsets[2],
                                scenario.offsets[3], scenario.voffset};
  request.parameters.general.dpi = 720;
  request.parameters.general.vdpi = 720;
  request.parameters.general.passes = scenario.passes;
  request.parameters.general.bidirectional = scenario.bidirectional;
  auto job = Job::create(std::move(request), image_width, image_height);
  if (!job) {
    std::fprintf(stderr, "job refused: %s\n", job.error().to_string().c_str());
    std::exit(1);
  }
  // The device is built from the job's own device_config(), so the job has to be created first.
  auto device = tintra3::set_up_device(make_image(scenario.type, image_width, image_height),
                                       image_width, image_height, (*job)->device_config());
  if (!device) {
    std::fprintf(stderr, "device set-up failed: %s\n", device.error().to_string().c_str());
    std::exit(1);
  }
  const std::shared_ptr<const Blueprint>& blueprint = (*job)->blueprint();

  // The table is timed by itself, before the wall clock for the regions starts, so its cost does
  // not lower the regions per second.
  auto table_start = Clock::now();
  std::shared_ptr<const PassTable> table =
      PassTable::generate(static_cast<unsigned>(scenario.passes));
  const double table_seconds = seconds_since(table_start);

  auto scratch = ScratchDirectory::create();
  if (!scratch) {
    std::fprintf(stderr, "scratch directory failed: %s\n", scratch.error().c_str());
    std::exit(1);
  }
  const std::filesystem::path dir = scratch->path();
  auto sink = BitmapSink::create(dir, blueprint->height());
  if (!sink) std::exit(1);
  auto [metadata_tx, metadata_rx] = make_channel<MetadataMessage>();
  auto [swath_tx, swath_rx] = make_channel<std::uint64_t>();
  // Nothing here uses the messages, but both channels need a reader so that they do not fill up
  // during the run. Each loop ends when recv() returns nothing, which the teardown below has to
  // bring about before the joins.
  std::thread drain_metadata([rx = std::move(metadata_rx)] {
    while (rx.recv()) {
    }
  });
  std::thread drain_swaths([rx = std::move(swath_rx)] {
    while (rx.recv()) {
    }
  });
  auto pool = ThreadPool::create();
  if (!pool) std::exit(1);
  auto writer = RegionWriter::create(**pool, std::move(*sink), metadata_tx, std::move(swath_tx));
  if (!writer) std::exit(1);

  const SwathResources resources{.device = *device, .pass_table = table, .metadata = metadata_tx};
  // Slot i collects the time of the operation at index i of every swath job. The report below
  // relies on that order being read_source, pass_mask, ink_count, and on there being no more than
  // three. The array is declared after the pool and the writer and would be destroyed before them,
  // so both are reset explicitly while it still exists.
  std::array<std::atomic<std::uint64_t>, 3> nanos{};
  const auto start = Clock::now();
  std::uint64_t regions = 0;
  for (std::uint64_t s = 0; s < blueprint->swath_count(); ++s) {
    // Asked before each swath job is built, so the loop does not prepare the next swath until the
    // writer agrees to take it.
    if (!(*writer)->wait_for_capacity()) std::exit(1);
    // The job's own wiring, each operation wrapped in a timer.
    auto swath_job = (*job)->swath_job(s, resources);
    for (std::size_t i = 0; i < swath_job->operations.size(); ++i) {
      swath_job->operations[i] =
          std::make_unique<TimedOperation>(std::move(swath_job->operations[i]), nanos[i]);
    }
    if (!(*writer)->submit(s, std::move(swath_job), blueprint->height())) std::exit(1);
    // Rounds up, because a last region with fewer rows still counts as one. With 64 rows to a
    // region, a height of 130 gives (130 + 63) / 64 = 3.
    regions += (blueprint->height() + kRegionRows - 1) / kRegionRows;
  }
  // The writer finishes before the pool it submits to is shut down. The shutdown is skipped when
  // finish() fails, so the message reports the first error.
  auto shut = (*writer)->finish();
  if (shut) shut = (*pool)->shutdown();
  if (!shut) {
    std::fprintf(stderr, "pool failed: %s\n", shut.error().to_string().c_str());
    std::exit(1);
  }
  // Read after finish() and shutdown(), so the wall time includes completing the queued regions
  // and not just submitting them.
  const double wall = seconds_since(start);
  // The order matters: the writer was created on the pool, so it goes first, and it was also given
  // the channels' senders. Dropping the local metadata sender comes next; joining a drain thread
  // while its channel was still open would wait forever.
  writer->reset();
  pool->reset();
  metadata_tx.reset();
  drain_metadata.join();
  drain_swaths.join();

  const double total = static_cast<double>(nanos[0] + nanos[1] + nanos[2]);
  // A swath is 128 columns wide, so 10 swaths of 1000 rows count as 1,280,000 positions.
  const double positions = static_cast<double>(blueprint->swath_count()) *
                           static_cast<double>(blueprint->height()) * 128.0;
  std::printf("%-28s job %llu x %llu dots, %llu swaths, %llu regions, %zu workers\n", scenario.name,
              static_cast<unsigned long long>((*job)->raster().job_width),
              static_cast<unsigned long long>(blueprint->height()),
              static_cast<unsigned long long>(blueprint->swath_count()),
              static_cast<unsigned long long>(regions), logical_processors());
  std::printf("  %.2f s wall, %.1f regions/s, %.2f M nozzle positions/s, pass table %.0f ms\n",
              wall, static_cast<double>(regions) / wall, positions / wall / 1e6,
              table_seconds * 1e3);
  // The total is in nanoseconds summed over the workers. With 4e9 ns and 200 regions this prints
  // 20 ms per region and 50 regions per processor-second; neither depends on how many workers
  // shared the load.
  std::printf(
      "  worker processor time: read_source %.1f %%, pass_mask %.2f %%, ink_count %.2f %% "
      "(%.1f ms per region, %.0f regions per processor-second)\n",
      100 * static_cast<double>(nanos[0]) / total, 100 * static_cast<double>(nanos[1]) / total,
      100 * static_cast<double>(nanos[2]) / total, total / 1e6 / static_cast<double>(regions),
      static_cast<double>(regions) / (total / 1e9));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t width = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::uint64_t height = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 800;
  using primitive::ColorType;
  const Scenario scenarios[] = {
      {"RGB, 1 pass", ColorType::RGB, 1, false, 0, {0, 0, 0, 0}},
      {"RGB, 4 passes, bidi, offsets", ColorType::RGB, 4, true, -6, {0, 12, 5, -3}},
      {"CMYK unconverted, 1 pass", ColorType::CMYK, 1, false, 0, {0, 0, 0, 0}},
  };
  for (const Scenario& scenario : scenarios) run(scenario, width, height);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, hence the division. It is the peak of the whole process, so it
  // reflects the most demanding scenario and not the last one.
  std::printf("peak resident memory %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024);
}
