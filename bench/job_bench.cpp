// A whole print job in process: a generated RGB image through device set-up, the processing
// manager and the container writer. Prints print positions per second, the time of each stage
// and the peak memory. Usage: job_bench [width height dpi passes...]
//   defaults: 6000 4000 740 1 4
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "lib/base/channel.hpp"
#include "lib/base/log.hpp"
#include "tintra3/device.hpp"
#include "velmora/manager.hpp"

using namespace engine;
using Clock = std::chrono::steady_clock;

namespace {

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

primitive::SharedImage make_image(std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint8_t> data(w * h * 3);
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint8_t* p = &data[(y * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
    }
  }
  return std::make_shared<const primitive::ImageBuffer>(primitive::ColorType::RGB, w, h,
                                                        std::move(data));
}

}  // namespace

int main(int argc, char** argv) {
  std::string ignored_warnings;
  log::init(log::Filter::parse("warn", ignored_warnings), false);
  const std::uint64_t width = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 6000;
  const std::uint64_t height = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4000;
  const int dpi = argc > 3 ? std::atoi(argv[3]) : 740;
  std::vector<int> pass_counts;
  for (int i = 4; i < argc; ++i) pass_counts.push_back(std::atoi(argv[i]));
  if (pass_counts.empty()) pass_counts = {1, 4};

  const auto image = make_image(width, height);
  const auto out_dir = std::filesystem::temp_directory_path() / "engine_job_bench";
  std::filesystem::create_directories(out_dir);

  for (int passes : pass_counts) {
    ProcessingParameters p;
    p.intensities = {100, 100, 100, 100};
    p.general.hcalibration = 1.0;
    p.general.dpi = dpi;
    p.general.vdpi = dpi;
    p.general.passes = passes;

    const auto job_started = Clock::now();
    auto device = tintra3::set_up_device(image, width, height, tintra3::make_device_config("", p));
    if (!device) {
      std::fprintf(stderr, "device set-up failed: %s\n", device.error().to_string().c_str());
      return 1;
    }
    const auto device_time = Clock::now() - job_started;
    auto [progress_tx, progress_rx] = make_channel<ProgressMessage>();
    velmora::JobInput input{.temp_dir = (*device)->scratch_directory.path(),
                            .output_path = (out_dir / "job.zv").string(),
                            .width = (*device)->width,
                            .print_height = (*device)->height,
                            .passes = passes,
                            .dpi = dpi,
                            .vdpi = dpi};
    auto manager = velmora::ProcessingManager::create(*device, input, progress_tx);
    if (!manager) {
      std::fprintf(stderr, "manager failed: %s\n", manager.error().to_string().c_str());
      return 1;
    }
    if (auto ran = (*manager)->run(); !ran) {
      std::fprintf(stderr, "job failed: %s\n", ran.error().to_string().c_str());
      return 1;
    }
    const auto total = Clock::now() - job_started;
    const auto& t = (*manager)->stage_times();
    const double positions = static_cast<double>((*device)->width) * (*device)->height * passes;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "image %llux%llu dpi %d passes %d: raster %llux%llu, %llu swaths, %.1f M positions/s "
        "(positions x passes over slicing)\n"
        "  device %.0f ms, pass table %.0f ms, slicing %.0f ms, metadata %.0f ms, packaging %.0f "
        "ms, "
        "total %.0f ms, container %.1f MiB, peak RSS %.0f MiB\n",
        static_cast<unsigned long long>(width), static_cast<unsigned long long>(height), dpi,
        passes, static_cast<unsigned long long>((*device)->width),
        static_cast<unsigned long long>((*device)->height),
        static_cast<unsigned long long>((*manager)->swath_count()),
        positions / (ms(t.slicing) * 1000.0), ms(device_time), ms(t.pass_table), ms(t.slicing),
        ms(t.metadata), ms(t.packaging), ms(total),
        std::filesystem::file_size(out_dir / "job.zv") / 1048576.0, usage.ru_maxrss / 1024.0);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(out_dir);
  return 0;
}
