// Samples per second through one sampler of each kind (RGB, RGBA, CMYK with and without colour
// conversion), on one thread and on every logical processor at once, as the pipeline's workers
// call it: many threads, one shared sampler, rows of print positions.
//
// Usage: sampler_bench [seconds per figure, default 2]

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tintra3/operations/intensity/sampler.hpp"

namespace {

using engine::primitive::ColorType;
using engine::tintra3::Sampler;
using Clock = std::chrono::steady_clock;

// Print positions per work item: one row of 2048 columns.
constexpr std::uint64_t kColumns = 2048;

std::unique_ptr<const Sampler> make(ColorType type, bool icc_transformation) {
  // A 1000 × 800 image printed at dpi 720, vdpi 740: every position has fractional taps.
  constexpr std::uint64_t kWidth = 1000, kHeight = 800;
  std::mt19937 rng(42);
  std::vector<std::uint8_t> data(kWidth * kHeight * engine::primitive::channel_count(type));
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  auto image = std::make_shared<const engine::primitive::ImageBuffer>(type, kWidth, kHeight,
                                                                      std::move(data));
  auto transform = engine::tintra3::create_print_transform(type, false, "", "");
  if (!transform) {
    std::fprintf(stderr, "cannot create the transform: %s\n",
                 engine::EngineError(transform.error()).to_string().c_str());
    std::exit(1);
  }
  return engine::tintra3::make_sampler(
      {std::move(image), 370.0 / 720.0, 370.0 / 740.0, icc_transformation, {100, 90, 110, 100}, 0},
      std::move(*transform));
}

// Samples per second with `threads` threads taking rows from a shared counter.
double rate(const Sampler& sampler, unsigned threads, double seconds) {
  std::atomic<std::uint64_t> next_row{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sink{0};
  std::vector<std::thread> workers;
  const auto started = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::uint64_t local = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::uint64_t row = next_row.fetch_add(1, std::memory_order_relaxed) % 1600;
        for (std::uint64_t column = 0; column < kColumns; ++column)
          local += sampler.sample(row, column);
      }
      sink += local;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  return static_cast<double>(next_row.load() * kColumns) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  struct Kind {
    const char* name;
    ColorType type;
    bool icc_transformation;
  };
  const Kind kinds[] = {
      {"RGB", ColorType::RGB, false},
      {"RGBA", ColorType::RGBA, false},
      {"CMYK (icc_transformation false)", ColorType::CMYK, false},
      {"CMYK (icc_transformation true)", ColorType::CMYK, true},
  };
  std::printf("sampler kind          1 thread (samples/s)   %u threads (samples/s)\n", cores);
  for (const Kind& kind : kinds) {
    const auto sampler = make(kind.type, kind.icc_transformation);
    const double one = rate(*sampler, 1, seconds);
    const double all = rate(*sampler, cores, seconds);
    std::printf("%-20s  %22.3e   %22.3e\n", kind.name, one, all);
  }
  return 0;
}
