// A whole print job in process: a generated RGB image through device set-up, the processing
// manager and the container writer, on the fast path that jobs use and on the literal reference
// path, with the same pass-table key; the two must give the same head-file frames and ink
// counts. Prints, per path, the time of each stage, the CPU time, the peak memory and the peak
// scratch bytes of the job, then the ratio of the two; for the fast path also what compressing
// its head files' frames took (block tasks, a run of one frame's blocks each, their total and
// the longest single one); and, as an outside yardstick for the resampling and colour work,
// libvips (the `vips` command) resizing the same image to the 1-pass print raster with a cubic
// kernel and converting it to the stored CMYK profile. Beside every fast job it prints the floor
// that the container format sets: the CPU time that compressing the job's four head files alone
// takes (LZ4 frames at the container's settings, level 8 with 64 KiB linked blocks, on one
// thread), and the job's CPU time over it.
// The colour table outlives a job, so a pass count given twice runs the same job again with the
// table the first one filled.
//
// Usage: job_bench [width height | --image PATH] [dpi passes...] [--fast-only] [--no-vips]
//                  [--wall]
//   defaults: 6000 4000 740 1 4
//   --no-floor: no floor (to profile the job alone)
//   --image PATH: an RGB PNG or TIFF file (a photograph-like picture) instead of the generated
//   gradient; the numbers then start with the dpi.
//   --wall: the wall-scale job, 20000 x 12000 at 740 dpi with 4 passes, fast path only (the
//   reference path would take far longer); it runs for minutes.
// A job's CPU time is that of all the process's threads from the job's creation to its
// container on disk (device set-up, the pool, the bitmap writer, metadata and packaging), less
// what the scratch sampler below took; loading the picture, reading the container back, its
// digest and the floor come after or before. Each job also prints when it ran on
// CLOCK_MONOTONIC, so that `perf record -k CLOCK_MONOTONIC -g` and `perf report --time
// START,END` give the profile of that job alone.
// Peak memory is the process's peak resident set, reset before each job (so it includes the
// decoded image, which is printed beside it). Peak scratch is the largest total size of the
// job's scratch directory, sampled every 10 ms while the job runs. To compare one core with
// two, run it under `taskset -c 0` and `taskset -c 0,1` (the pool sizes itself to the
// processors it may use).
#include <lz4frame.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/channel.hpp"
#include "lib/base/log.hpp"
#include "primitive/loaders/load_image.hpp"
#include "process_time.hpp"
#include "tintra3/device.hpp"
#include "tintra3/operations/intensity/row_kernels.hpp"
#include "velmora/job.hpp"
#include "velmora/manager.hpp"
#include "velmora/scratch_directory.hpp"
#include "velmora/thread_pool.hpp"
#include "zorvane_container/block_executor.hpp"
#include "zorvane_container/container_writer.hpp"
#include "zorvane_container/frame_compressor.hpp"

using namespace engine;
using Clock = std::chrono::steady_clock;
using bench::cpu_ms;

namespace {

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::vector<std::uint8_t> make_pixels(std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint8_t> data(w * h * 3);
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint8_t* p = &data[(y * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
    }
  }
  return data;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t get_u64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes.at(at + i);
  return value;
}

// The frame of each entry of a container, by name: the index follows the last "zorvane" marker
// that is followed by the version record.
std::map<std::string, std::vector<std::uint8_t>> container_frames(
    const std::vector<std::uint8_t>& bytes) {
  static constexpr char kIndexStart[] =
      "zorvane\x05\0\0\0\0\0\0\0"
      "0.3.0";
  const std::string_view signature(kIndexStart, sizeof(kIndexStart) - 1);
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t marker = all.rfind(signature);
  std::map<std::string, std::vector<std::uint8_t>> frames;
  if (marker == std::string_view::npos) return frames;
  std::size_t at = marker + signature.size();
  const std::uint64_t count = get_u64(bytes, at);
  at += 8;
  for (std::uint64_t e = 0; e < count; ++e) {
    const std::uint64_t name_length = get_u64(bytes, at);
    std::string name(all.substr(at + 8, name_length));
    at += 8 + name_length;
    const std::uint64_t offset = get_u64(bytes, at), length = get_u64(bytes, at + 8);
    at += 16;
    frames[name].assign(bytes.begin() + offset, bytes.begin() + offset + length);
  }
  return frames;
}

// Resets the peak resident set of the process to the current resident set.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident set in MiB.
double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// The total size of the regular files in `dir` (0 once it is gone).
std::uint64_t directory_bytes(const std::filesystem::path& dir) {
  std::uint64_t bytes = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code size_error;
    const auto size = it->file_size(size_error);
    if (!size_error) bytes += size;
  }
  return bytes;
}

// CPU time of the calling thread: what a task costs, whatever else the machine runs meanwhile.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Samples the size of a directory every 10 ms on a thread of its own until stopped, and keeps
// the CPU time that this took, which is the benchmark's and not the job's.
class ScratchSampler {
 public:
  explicit ScratchSampler(std::filesystem::path dir)
      : thread_([this, dir = std::move(dir)] {
          const auto started = thread_cpu_time();
          while (!done_.load()) {
            peak_.store(std::max(peak_.load(), directory_bytes(dir)));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          cpu_ = thread_cpu_time() - started;
        }) {}
  ~ScratchSampler() { stop(); }
  std::uint64_t stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }
  // The sampling thread's CPU time, once stopped.
  std::chrono::nanoseconds cpu() const { return cpu_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::chrono::nanoseconds cpu_{};
  std::thread thread_;
};

// What the block tasks of a job's frames took: CPU time of the threads that ran them.
struct BlockTaskFigures {
  std::uint64_t tasks = 0;
  std::chrono::nanoseconds total{};
  std::chrono::nanoseconds longest{};
};

// Runs the frame blocks of one job in its pool's place and times each. Any thread.
class BlockTimer final : public velmora::ThreadPool::BlockObserver {
 public:
  void run(const zorvane::BlockExecutor::Task& task) override {
    const auto started = thread_cpu_time();
    task();
    const auto took = thread_cpu_time() - started;
    std::lock_guard lock(mutex_);
    ++figures_.tasks;
    figures_.total += took;
    figures_.longest = std::max(figures_.longest, took);
  }

  BlockTaskFigures figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
  }

 private:
  mutable std::mutex mutex_;
  BlockTaskFigures figures_;
};

// The bytes of one LZ4 frame, decompressed (empty when the frame does not decode).
std::vector<std::uint8_t> decompress_frame(const std::vector<std::uint8_t>& frame) {
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) return {};
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(1 << 20);
  std::size_t at = 0;
  for (;;) {
    std::size_t produced = chunk.size(), consumed = frame.size() - at;
    const std::size_t hint =
        LZ4F_decompress(context, chunk.data(), &produced, frame.data() + at, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      out.clear();
      break;
    }
    at += consumed;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
    if (hint == 0 || (consumed == 0 && produced == 0)) break;
  }
  LZ4F_freeDecompressionContext(context);
  return out;
}

// The floor of a job: the CPU time (ms, this thread) that compressing its four head files takes
// at the container's LZ4 settings, one frame after the other on one thread, as the container
// writer's own single-stream compressor makes them. Negative when a frame does not decode.
double head_files_compression_cpu(const std::map<std::string, std::vector<std::uint8_t>>& frames,
                                  const std::filesystem::path& dir, std::uint64_t* bytes) {
  std::chrono::nanoseconds total{};
  *bytes = 0;
  for (const char* head : {"H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"}) {
    const auto found = frames.find(head);
    if (found == frames.end()) return -1;
    const std::vector<std::uint8_t> content = decompress_frame(found->second);
    if (content.empty() && !found->second.empty()) return -1;
    *bytes += content.size();
    const auto started = thread_cpu_time();
    auto compressor = zorvane::FrameCompressor::create(dir / "floor.lz4");
    if (!compressor) return -1;
    if (!compressor->update(std::as_bytes(std::span(content))) || !compressor->finish()) return -1;
    total += thread_cpu_time() - started;
  }
  std::filesystem::remove(dir / "floor.lz4");
  return ms(total);
}

struct JobResult {
  velmora::StageTimes stages;
  BlockTaskFigures block_tasks;  // compressing the head files' frames (fast path)
  std::chrono::nanoseconds device{}, total{};
  double cpu = 0;          // ms on all threads, but for the scratch sampler's
  double sampler_cpu = 0;  // ms: the scratch sampler's, left out of `cpu`
  // When the job started and ended on the steady clock (CLOCK_MONOTONIC), for a profile of the
  // job alone.
  std::array<std::chrono::nanoseconds, 2> window{};
  double peak_mib = 0;
  std::uint64_t peak_scratch = 0;  // bytes
  std::uint64_t width = 0, height = 0, swaths = 0;
  std::vector<std::uint8_t> container;
  std::string statistics;  // per swath: ink counts and milliseconds
};

std::optional<JobResult> run_job(const primitive::SharedImage& image, int dpi, int passes,
                                 velmora::ProcessingPath path,
                                 const std::filesystem::path& out_dir) {
  ProcessingParameters p;
  p.intensities = {100, 100, 100, 100};
  p.general.hcalibration = 1.0;
  p.general.dpi = dpi;
  p.general.vdpi = dpi;
  p.general.passes = passes;

  JobResult result;
  reset_peak_memory();
  const double cpu_started = cpu_ms(RUSAGE_SELF);
  const auto job_started = Clock::now();
  const auto output = out_dir / "job.zv";
  auto job =
      velmora::Job::create(ProcessImage{"", output.string(), p}, image->width(), image->height());
  if (!job) {
    std::fprintf(stderr, "job refused: %s\n", job.error().to_string().c_str());
    return std::nullopt;
  }
  auto device =
      tintra3::set_up_device(image, image->width(), image->height(), (*job)->device_config());
  if (!device) {
    std::fprintf(stderr, "device set-up failed: %s\n", device.error().to_string().c_str());
    return std::nullopt;
  }
  auto scratch = velmora::ScratchDirectory::create();
  if (!scratch) {
    std::fprintf(stderr, "scratch directory failed: %s\n", scratch.error().c_str());
    return std::nullopt;
  }
  result.device = Clock::now() - job_started;
  auto [progress_tx, progress_rx] = make_channel<ProgressMessage>();
  velmora::Rng pass_rng(20240607);
  BlockTimer block_timer;  // outlives the manager
  auto manager = velmora::ProcessingManager::create(*job, *device, scratch->path(), progress_tx,
                                                    &pass_rng, 0, path);
  if (!manager) {
    std::fprintf(stderr, "manager failed: %s\n", manager.error().to_string().c_str());
    return std::nullopt;
  }
  (*manager)->observe_blocks(&block_timer);
  ScratchSampler sampler(scratch->path());
  if (auto ran = (*manager)->run(); !ran) {
    std::fprintf(stderr, "job failed: %s\n", ran.error().to_string().c_str());
    return std::nullopt;
  }
  result.peak_scratch = sampler.stop();
  result.stages = (*manager)->stage_times();
  result.block_tasks = block_timer.figures();
  result.swaths = (*manager)->swath_count();
  result.width = (*job)->raster().job_width;
  result.height = (*job)->raster().print_size.height;
  manager->reset();
  const auto job_ended = Clock::now();
  result.total = job_ended - job_started;
  result.cpu = cpu_ms(RUSAGE_SELF) - cpu_started - ms(sampler.cpu());
  result.sampler_cpu = ms(sampler.cpu());
  result.window = {job_started.time_since_epoch(), job_ended.time_since_epoch()};
  result.peak_mib = peak_memory_mib();
  device->reset();
  result.container = read_file(output);
  progress_tx.reset();
  while (auto message = progress_rx.try_recv()) {
    if (const auto* stats = std::get_if<ProgressStatistics>(&*message)) {
      nlohmann::json counts = nlohmann::json::array();
      for (const auto& swath : stats->value) counts.push_back(swath.at("ink_counts"));
      result.statistics = counts.dump();
    }
  }
  return result;
}

void print_job(const char* name, const JobResult& r) {
  std::printf(
      "  %-9s device %7.1f ms, pass table %6.1f ms, slicing %8.1f ms, metadata %5.1f ms, "
      "packaging %7.1f ms, total %8.1f ms (CPU %8.1f ms), peak RSS %6.1f MiB\n",
      name, ms(r.device), ms(r.stages.pass_table), ms(r.stages.slicing), ms(r.stages.metadata),
      ms(r.stages.packaging), ms(r.total), r.cpu, r.peak_mib);
  std::printf("  %-9s peak scratch %.1f MiB, container %.1f MiB\n", "",
              static_cast<double>(r.peak_scratch) / 1048576.0,
              static_cast<double>(r.container.size()) / 1048576.0);
  // perf record -k CLOCK_MONOTONIC ... && perf report --time START,END: the job's samples only.
  std::printf(
      "  %-9s job from %.6f to %.6f s on CLOCK_MONOTONIC; scratch sampling (left out of "
      "the CPU time) %.1f ms\n",
      "", std::chrono::duration<double>(r.window[0]).count(),
      std::chrono::duration<double>(r.window[1]).count(), r.sampler_cpu);
}

// Seconds that `command` took, or a negative value when it failed; adds its CPU time in ms to
// `cpu`.
double timed_command(const std::string& command, double* cpu = nullptr) {
  const double cpu_started = cpu_ms(RUSAGE_CHILDREN);
  const auto started = Clock::now();
  const int status = std::system(command.c_str());
  if (status != 0) return -1;
  if (cpu) *cpu += cpu_ms(RUSAGE_CHILDREN) - cpu_started;
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void vips_yardstick(std::span<const std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                    std::uint64_t print_width, std::uint64_t print_height, double fast_slicing_ms,
                    const std::filesystem::path& dir) {
  const std::string icc_dir = ENGINE_ICC_DIR;
  const auto raw = dir / "image.raw", source = dir / "image.v", resized = dir / "resized.v",
             cmyk = dir / "cmyk.v";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(pixels.data()),
             static_cast<std::streamsize>(pixels.size()));
  const std::string quiet = " > /dev/null 2>&1";
  if (timed_command("vips rawload " + raw.string() + " " + source.string() + " " +
                    std::to_string(width) + " " + std::to_string(height) + " 3" + quiet) < 0) {
    std::printf("libvips: `vips` not found or failed (install libvips-tools); no yardstick\n");
    return;
  }
  timed_command("vips copy " + source.string() + " " + source.string() +
                ".tmp.v --interpretation srgb" + quiet);
  std::filesystem::rename(source.string() + ".tmp.v", source);
  const double hscale = static_cast<double>(print_width) / static_cast<double>(width);
  const double vscale = static_cast<double>(print_height) / static_cast<double>(height);
  char scales[96];
  std::snprintf(scales, sizeof scales, "%.17g --vscale %.17g", hscale, vscale);
  double cpu = 0;
  const double resize = timed_command("vips resize " + source.string() + " " + resized.string() +
                                          " " + scales + " --kernel cubic" + quiet,
                                      &cpu);
  const double transform =
      timed_command("vips icc_transform " + resized.string() + " " + cmyk.string() + " " + icc_dir +
                        "/eciCMYK.icc --input-profile " + icc_dir +
                        "/sRGB_v4_ICC_preference.icc --intent perceptual" + quiet,
                    &cpu);
  if (resize < 0 || transform < 0) {
    std::printf("libvips: resize or icc_transform failed; no yardstick\n");
    return;
  }
  const double positions = static_cast<double>(print_width) * static_cast<double>(print_height);
  std::printf(
      "libvips yardstick, %llux%llu to %llux%llu: resize (cubic) %.1f ms + icc_transform "
      "(perceptual) %.1f ms = %.1f ms (CPU %.1f ms), %.1f ns per position; fast 1-pass slicing "
      "/ libvips = %.2f\n",
      static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
      static_cast<unsigned long long>(print_width), static_cast<unsigned long long>(print_height),
      resize * 1e3, transform * 1e3, (resize + transform) * 1e3, cpu,
      (resize + transform) * 1e9 / positions, fast_slicing_ms / ((resize + transform) * 1e3));
  for (const auto& file : {raw, source, resized, cmyk}) std::filesystem::remove(file);
}

}  // namespace

// FNV-1a over the four head-file frames in head order: a fingerprint to compare runs by.
std::uint64_t frames_digest(const std::map<std::string, std::vector<std::uint8_t>>& frames) {
  std::uint64_t digest = 0xcbf29ce484222325ull;
  for (const char* head : {"H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"}) {
    const auto found = frames.find(head);
    if (found == frames.end()) continue;
    for (std::uint8_t byte : found->second) digest = (digest ^ byte) * 0x100000001b3ull;
  }
  return digest;
}

int main(int argc, char** argv) {
  std::string ignored_warnings;
  log::init(log::Filter::parse("warn", ignored_warnings), false);
  std::vector<std::string> numbers;
  bool reference = true, vips = true, floor = true;
  std::string image_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--image" && i + 1 < argc) {
      image_path = argv[++i];
    } else if (arg == "--no-floor") {
      floor = false;
    } else if (arg == "--fast-only") {
      reference = false;
    } else if (arg == "--no-vips") {
      vips = false;
    } else if (arg == "--wall") {
      numbers = {"20000", "12000", "740", "4"};
      reference = false;
    } else {
      numbers.push_back(arg);
    }
  }
  primitive::SharedImage image;
  std::string picture = "generated gradient";
  if (!image_path.empty()) {
    auto loaded = primitive::load_image(image_path);
    if (!loaded) {
      std::fprintf(stderr, "cannot load %s: %s\n", image_path.c_str(),
                   loaded.error().to_string().c_str());
      return 1;
    }
    if (loaded->image->color_type() != primitive::ColorType::RGB) {
      std::fprintf(stderr, "%s is not an RGB image\n", image_path.c_str());
      return 1;
    }
    image = loaded->image;
    picture = image_path;
    // The numbers start with the dpi.
    numbers.insert(numbers.begin(),
                   {std::to_string(image->width()), std::to_string(image->height())});
  }
  const std::uint64_t width =
      numbers.size() > 0 ? std::strtoull(numbers[0].c_str(), nullptr, 10) : 6000;
  const std::uint64_t height =
      numbers.size() > 1 ? std::strtoull(numbers[1].c_str(), nullptr, 10) : 4000;
  const int dpi = numbers.size() > 2 ? std::atoi(numbers[2].c_str()) : 740;
  std::vector<int> pass_counts;
  for (std::size_t i = 3; i < numbers.size(); ++i)
    pass_counts.push_back(std::atoi(numbers[i].c_str()));
  if (pass_counts.empty()) pass_counts = {1, 4};

  if (!image) {
    image = std::make_shared<const primitive::ImageBuffer>(primitive::ColorType::RGB, width, height,
                                                           make_pixels(width, height));
  }
  const auto out_dir =
      std::filesystem::temp_directory_path() / ("engine_job_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(out_dir);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf(
      "image %llux%llu RGB (%s, %.1f MiB decoded), dpi %d, row kernels %s, %ld logical "
      "processors, load average %.2f %.2f %.2f\n",
      static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
      picture.c_str(), static_cast<double>(width * height * 3) / 1048576.0, dpi,
      std::string(tintra3::simd_target_name(tintra3::row_kernels().target)).c_str(),
      sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);

  int status = 0;
  std::optional<double> fast_one_pass_slicing;
  std::uint64_t print_width = 0, print_height = 0;
  int jobs_run = 0;
  for (int passes : pass_counts) {
    auto fast = run_job(image, dpi, passes, velmora::ProcessingPath::kFast, out_dir);
    if (!fast) return 1;
    print_width = fast->width;
    print_height = fast->height;
    const double positions = static_cast<double>(fast->width) * static_cast<double>(fast->height);
    std::printf(
        "passes %d: raster %llux%llu, %llu swaths, %.1f ns per position and pass "
        "(fast slicing)\n",
        passes, static_cast<unsigned long long>(fast->width),
        static_cast<unsigned long long>(fast->height),
        static_cast<unsigned long long>(fast->swaths),
        ms(fast->stages.slicing) * 1e6 / (positions * passes));
    print_job("fast", *fast);
    // The same digest before and after a change means the same head-file bytes.
    std::printf("  head-file frames digest %016llx\n",
                static_cast<unsigned long long>(frames_digest(container_frames(fast->container))));
    // The floor: compressing the head files alone, after the job (so that it does not share
    // the processors with it).
    if (floor) {
      std::uint64_t head_bytes = 0;
      const double floor_cpu =
          head_files_compression_cpu(container_frames(fast->container), out_dir, &head_bytes);
      if (floor_cpu > 0) {
        std::printf(
            "  floor: compressing the %.1f MiB of head files alone (LZ4 level 8, 64 KiB linked "
            "blocks, one thread) CPU %.1f ms; job CPU / floor = %.2f (%s)\n",
            static_cast<double>(head_bytes) / 1048576.0, floor_cpu, fast->cpu / floor_cpu,
            jobs_run == 0 ? "first job of the process: colour table cold"
                          : "colour table kept from the job before");
      } else {
        std::printf("  floor: the head files' frames do not decode\n");
        status = 1;
      }
    }
    ++jobs_run;
    const BlockTaskFigures& blocks = fast->block_tasks;
    std::printf(
        "  frame blocks: %llu tasks, %.1f ms in all, longest %.2f ms; fast slicing CPU without "
        "them about %.1f ns per position and pass\n",
        static_cast<unsigned long long>(blocks.tasks), ms(blocks.total), ms(blocks.longest),
        (fast->cpu - ms(blocks.total)) * 1e6 / (positions * passes));
    if (passes == 1) fast_one_pass_slicing = ms(fast->stages.slicing);
    if (!reference) continue;
    auto literal = run_job(image, dpi, passes, velmora::ProcessingPath::kReference, out_dir);
    if (!literal) return 1;
    print_job("reference", *literal);
    auto fast_frames = container_frames(fast->container);
    auto literal_frames = container_frames(literal->container);
    bool same = fast->statistics == literal->statistics && !fast->statistics.empty();
    for (const char* head : {"H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"}) {
      same = same && fast_frames.count(head) == 1 && fast_frames[head] == literal_frames[head];
    }
    if (!same) status = 1;
    std::printf(
        "  reference / fast: total %.2f, slicing %.2f, packaging %.2f; head-file frames "
        "and ink counts %s\n",
        ms(literal->total) / ms(fast->total),
        ms(literal->stages.slicing) / ms(fast->stages.slicing),
        ms(literal->stages.packaging) / ms(fast->stages.packaging), same ? "identical" : "DIFFER");
    std::fflush(stdout);
  }
  if (vips && fast_one_pass_slicing) {
    vips_yardstick(image->data(), width, height, print_width, print_height, *fast_one_pass_slicing,
                   out_dir);
  }
  std::filesystem::remove_all(out_dir);
  return status;
}
