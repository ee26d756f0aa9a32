// Thumbnail time, against the rav1e command as a yardstick. For each width: the thumbnail as the
// engine worker makes it (its first request, and the same request again), the time of each stage
// (resampling with colour conversion, Y'CbCr, AV1 encoding of colour and alpha, AVIF writing, data
// URI), and the `rav1e` command encoding the same planes from a 4:4:4 Y4M file with the
// thumbnail's settings on one thread in one tile. Prints figures; asserts nothing.
//
//   thumbnail_bench IMAGE [--widths 256,512,1024] [--runs N] [--rav1e PATH] [--no-stages]
//
// --no-stages leaves out the stage times, whose encoding takes as long as a thumbnail.
//
// The runs of one width alternate between the thumbnail and the command, so that on a shared
// machine both meet the same load; compare their ratio. Needs the `rav1e` command (Debian package
// `rav1e`) for the yardstick; without it only the thumbnail's figures are printed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/channel.hpp"
#include "lib/base/messages.hpp"
#include "lib/engine_worker.hpp"
#include "lib/thumbnail_data_uri.hpp"
#include "primitive/av1_encoder.hpp"
#include "primitive/avif_writer.hpp"
#include "primitive/loaders/load_image.hpp"
#include "primitive/thumbnail_encode.hpp"
#include "primitive/thumbnail_encoder_child.hpp"
#include "primitive/thumbnail_frame.hpp"
#include "primitive/ycbcr_planes.hpp"
#include "process_time.hpp"

namespace {

using namespace engine::primitive;
using Clock = std::chrono::steady_clock;
using bench::cpu_ms;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time in milliseconds of each thread of this process and of the thumbnail's encoder process
// while one runs, by thread id.
std::map<std::string, double> thread_cpu_ms() {
  std::map<std::string, double> cpu;
  const double ms_per_tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<std::filesystem::path> tasks;
  std::error_code ignored;  // an encoder process may end while its threads are listed
  const EncoderProcessCounts encoder = encoder_process_counts();
  for (const std::string& process :
       {std::string("self"), encoder.running > 0 ? std::to_string(encoder.last_pid) : ""}) {
    if (process.empty()) continue;
    for (std::filesystem::directory_iterator task("/proc/" + process + "/task", ignored);
         !ignored && task != std::filesystem::directory_iterator(); task.increment(ignored)) {
      tasks.push_back(task->path());
    }
  }
  for (const auto& path : tasks) {
    std::ifstream stat(path / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.rfind(')') == std::string::npos) continue;  // ended meanwhile
    // The fields after the command name (in parentheses): utime and stime are the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    cpu[path.filename().string()] = ticks * ms_per_tick;
  }
  return cpu;
}

// The most CPU time that one thread of this process or of its encoder process spends while `work`
// runs: with a core for each thread, the work cannot take less wall time than this. Threads are
// read every 10 ms, so that those that end before the work does (the encoder process's) are
// counted too, less at most their last 10 ms.
// The peak resident size (VmHWM) in KiB of the running encoder process, 0 when none runs. (Not
// RUSAGE_CHILDREN's ru_maxrss: a child started with posix_spawn shares this process's memory
// until its exec, and the kernel counts this process's resident size as the child's peak.)
double encoder_peak_kib() {
  const EncoderProcessCounts encoder = encoder_process_counts();
  if (encoder.running == 0) return 0;
  std::ifstream status("/proc/" + std::to_string(encoder.last_pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// Sampled with the threads: the largest peak resident size of an encoder process in KiB.
double largest_encoder_peak_kib = 0;

template <class Work>
double busiest_thread_ms(Work&& work) {
  const std::map<std::string, double> before = thread_cpu_ms();
  std::map<std::string, double> latest = before;
  std::mutex mutex;
  const auto read = [&] {
    const std::map<std::string, double> now = thread_cpu_ms();
    const double encoder_kib = encoder_peak_kib();
    std::lock_guard lock(mutex);
    for (const auto& [id, ms] : now) latest[id] = std::max(latest[id], ms);
    largest_encoder_peak_kib = std::max(largest_encoder_peak_kib, encoder_kib);
  };
  {
    const std::jthread sampler([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        read();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    work();
  }
  read();
  double busiest = 0;
  for (const auto& [id, ms] : latest) {
    const auto earlier = before.find(id);
    busiest = std::max(busiest, ms - (earlier == before.end() ? 0 : earlier->second));
  }
  return busiest;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The engine worker with its event channel: each request is timed from handle() to its final
// event.
class Worker {
 public:
  Worker() : channel_(engine::make_channel<engine::EngineEvent>()), worker_(channel_.first) {}

  // The final event's type and the time in milliseconds.
  std::pair<std::string, double> run(engine::EngineMessage message) {
    const auto start = Clock::now();
    worker_.handle(std::move(message));
    std::string last;
    while (auto event = channel_.second.try_recv()) last = event->event_type;
    return {last, ms_since(start)};
  }

 private:
  std::pair<engine::Sender<engine::EngineEvent>, engine::Receiver<engine::EngineEvent>> channel_;
  engine::EngineWorker worker_;
};

struct Stages {
  double resample = 0, ycbcr = 0, encode = 0, write = 0, data_uri = 0;
  bool alpha = false;
  std::size_t bytes = 0;
};

// The thumbnail's steps one by one, as make_thumbnail runs them; `planes` gets the planes. Without
// `encode`, only the steps up to the planes.
std::optional<Stages> stages(const ImageBuffer& image, ThumbnailSize size, YCbCrPlanes& planes,
                             bool encode) {
  Stages s;
  auto start = Clock::now();
  auto frame = resample_to_srgb(image, size);
  s.resample = ms_since(start);
  if (!frame) return std::nullopt;
  start = Clock::now();
  planes = to_ycbcr_planes(*frame, size.width, size.height);
  s.ycbcr = ms_since(start);
  s.alpha = planes.alpha_used;
  if (!encode) return s;
  start = Clock::now();
  auto pictures = encode_thumbnail_pictures(planes, {});
  s.encode = ms_since(start);
  if (!pictures) return std::nullopt;
  start = Clock::now();
  const std::vector<std::uint8_t> avif = write_avif(
      pictures->color, pictures->alpha ? &*pictures->alpha : nullptr,
      static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height), 8);
  s.write = ms_since(start);
  start = Clock::now();
  const std::string uri = engine::thumbnail_data_uri(avif);
  s.data_uri = ms_since(start);
  s.bytes = avif.size();
  return s;
}

// The colour planes as a 4:4:4 Y4M file, the input the rav1e command reads.
void write_y4m(const YCbCrPlanes& planes, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << planes.width << " H" << planes.height
      << " F1:1 Ip A1:1 C444 XCOLORRANGE=LIMITED\nFRAME\n";
  for (const auto* plane : {&planes.y, &planes.cb, &planes.cr})
    out.write(reinterpret_cast<const char*>(plane->data()),
              static_cast<std::streamsize>(plane->size()));
}

// The rav1e command with the thumbnail's colour settings (av1_encoder.hpp) on one thread and one
// tile; its time in milliseconds, or nothing when it failed.
std::optional<double> run_rav1e(const std::string& rav1e, const std::string& y4m,
                                const std::string& ivf) {
  std::ostringstream command;
  command << rav1e << " --speed " << kAv1Speed << " --quantizer " << kAv1Quantizer
          << " --threads 1 --tiles 1 --still-picture --range limited --primaries BT709"
          << " --transfer SRGB --matrix BT709 -q -y " << y4m << " -o " << ivf << " 2>/dev/null";
  const auto start = Clock::now();
  const int status = std::system(command.str().c_str());
  const double ms = ms_since(start);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // A thumbnail's encoder process is this program started again.
  if (auto status = run_thumbnail_encoder_if_asked(argc, argv)) return *status;
  CLI::App app{"Thumbnail time by width, against the rav1e command"};
  std::string image_path;
  app.add_option("image", image_path, "the TIFF or PNG image to make thumbnails of")->required();
  std::vector<std::uint64_t> widths = {256, 512, 1024};
  app.add_option("--widths", widths, "thumbnail widths")->delimiter(',')->capture_default_str();
  int runs = 3;
  app.add_option("--runs", runs, "runs of each width")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  std::string rav1e = "rav1e";
  app.add_option("--rav1e", rav1e, "the rav1e command")->capture_default_str();
  bool no_stages = false;
  app.add_flag("--no-stages", no_stages,
               "leave out the stage times, whose encoding takes as long as a thumbnail");
  CLI11_PARSE(app, argc, argv);
  const bool with_stages = !no_stages;

  const bool yardstick = std::system((rav1e + " --version >/dev/null 2>&1").c_str()) == 0;
  if (!yardstick) std::printf("no rav1e command (%s): thumbnail figures only\n", rav1e.c_str());

  auto loaded = load_image(image_path);
  if (!loaded) {
    std::fprintf(stderr, "cannot load %s: %s\n", image_path.c_str(),
                 loaded.error().to_string().c_str());
    return 1;
  }
  const ImageBuffer& image = *loaded->image;
  std::printf("%s: %llu x %llu, %zu channels; %u hardware threads\n", image_path.c_str(),
              static_cast<unsigned long long>(image.width()),
              static_cast<unsigned long long>(image.height()), image.channels(),
              std::thread::hardware_concurrency());
  std::string scratch = std::filesystem::temp_directory_path() / "thumbnail_bench-XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) return 1;

  for (const std::uint64_t width : widths) {
    const ThumbnailSize size = thumbnail_size(image.width(), image.height(), width);
    // The steps once, which also gives the planes for the command.
    YCbCrPlanes planes;
    const std::optional<Stages> s = stages(image, size, planes, with_stages);
    if (!s) return 1;
    if (with_stages)
      std::printf(
          "%llu x %llu: resample+colour %.1f ms | Y'CbCr %.2f ms | encode%s %.1f ms | AVIF writing "
          "%.3f ms | data URI %.3f ms | %zu bytes\n",
          static_cast<unsigned long long>(size.width), static_cast<unsigned long long>(size.height),
          s->resample, s->ycbcr, s->alpha ? " colour+alpha" : "", s->encode, s->write, s->data_uri,
          s->bytes);
    const std::string y4m = scratch + "/planes.y4m";
    if (yardstick) write_y4m(planes, y4m);
    planes = YCbCrPlanes{};

    std::vector<double> firsts, repeats, commands, ratios, cpu_bound_ratios;
    for (int run = 0; run < runs; ++run) {
      // The worker as the daemon runs it: a fresh load, the thumbnail, then the same one again.
      Worker worker;
      if (worker.run(engine::LoadImage{image_path}).first != "image-loaded") return 1;
      const double cpu_before = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
      std::pair<std::string, double> made;
      const double busiest =
          busiest_thread_ms([&] { made = worker.run(engine::GenerateThumbnail{width}); });
      const auto& [first_event, first] = made;
      // The encoder process is a child, reaped when the thumbnail is done.
      const double cpu = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN) - cpu_before;
      // The largest so far (sampled every 10 ms): run one width at a time for each width's.
      const double encoder_peak_mib = largest_encoder_peak_kib / 1024.0;
      const auto [repeat_event, repeat] = worker.run(engine::GenerateThumbnail{width});
      if (first_event != "thumbnail-done" || repeat_event != "thumbnail-done") return 1;
      firsts.push_back(first);
      repeats.push_back(repeat);
      std::printf(
          "  run %d: thumbnail %.1f ms (CPU %.1f ms, busiest thread %.0f ms, largest encoder "
          "process's peak resident size so far %.1f MiB), the same request again %.3f ms",
          run + 1, first, cpu, busiest, encoder_peak_mib, repeat);
      if (yardstick) {
        const double children_before = cpu_ms(RUSAGE_CHILDREN);
        const std::optional<double> command = run_rav1e(rav1e, y4m, scratch + "/planes.ivf");
        if (command) {
          const double command_cpu = cpu_ms(RUSAGE_CHILDREN) - children_before;
          commands.push_back(*command);
          ratios.push_back(first / *command);
          cpu_bound_ratios.push_back(busiest / command_cpu);
          std::printf(
              " | rav1e command %.1f ms (CPU %.1f ms) | ratio %.3f, busiest thread / command "
              "CPU %.3f",
              *command, command_cpu, first / *command, busiest / command_cpu);
        }
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    std::printf("%llu px: thumbnail median %.1f ms, same request again median %.3f ms",
                static_cast<unsigned long long>(width), median(firsts), median(repeats));
    if (!ratios.empty()) {
      std::printf(", rav1e command median %.1f ms, ratio median %.3f (min %.3f, max %.3f)",
                  median(commands), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
      std::printf(", busiest thread / command CPU median %.3f", median(cpu_bound_ratios));
    }
    std::printf("\n");
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MB (the source image included)\n",
              usage.ru_maxrss / 1024.0);
  std::filesystem::remove_all(scratch);
  return 0;
}
