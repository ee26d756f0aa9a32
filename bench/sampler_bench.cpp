// Samples per second through one sampler of each kind (RGB, RGBA, CMYK with and without colour
// conversion), on one thread and on every logical processor at once, as the pipeline's workers
// call it: many threads, one shared sampler, rows of print positions. Then the batch form that
// the fast path uses (ink_values_row over the 128 columns of a swath) on one thread, with each
// row-kernel target the processor has, and its speed-up over the scalar kernels.
//
// Usage: sampler_bench [seconds per figure, default 2]

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "tintra3/operations/intensity/row_kernels.hpp"
#include "tintra3/operations/intensity/sampler.hpp"

namespace {

using engine::primitive::ColorType;
using engine::tintra3::Sampler;
using Clock = std::chrono::steady_clock;

// Print positions per work item: one row of 2048 columns.
constexpr std::uint64_t kColumns = 2048;

// A 1000 × 800 image printed at dpi 720, vdpi 740: every position has fractional taps. Noise
// alone, or (`photo`) smooth gradients with a little noise, whose colours repeat as a
// photograph's do.
std::unique_ptr<const Sampler> make(ColorType type, bool icc_transformation, bool photo = false) {
  constexpr std::uint64_t kWidth = 1000, kHeight = 800;
  const std::size_t channels = engine::primitive::channel_count(type);
  std::mt19937 rng(42);
  std::vector<std::uint8_t> data(kWidth * kHeight * channels);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint64_t x = i / channels % kWidth, y = i / channels / kWidth, k = i % channels;
    data[i] = static_cast<std::uint8_t>(
        photo ? (((x * (k + 1) * 255) / kWidth + y / 3) & 0xFF) ^ (rng() & 0x07) : rng());
  }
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

// Ink values per second through the batch form on one thread: rows of 128 adjacent columns, each
// prepared batch used for 64 rows (a region's height), as the fast path does, sweeping the
// 2048 × 1600 positions over and over (at least once: the first sweep fills the colour memo).
double row_rate(const Sampler& sampler, double seconds) {
  constexpr std::uint64_t kBatch = 128, kRows = 64, kSweep = (kColumns / kBatch) * (1600 / kRows);
  std::vector<std::uint64_t> columns(kBatch);
  std::vector<engine::tintra3::InkValues> values(kBatch);
  engine::tintra3::SampleColumns prepared;
  std::uint64_t sink = 0, done = 0, swath = 0;
  const auto started = Clock::now();
  const auto until = started + std::chrono::duration<double>(seconds);
  while (swath < kSweep || Clock::now() < until) {
    for (std::uint64_t i = 0; i < kBatch; ++i) columns[i] = (swath * kBatch + i) % kColumns;
    sampler.prepare_columns(columns, prepared);
    for (std::uint64_t row = 0; row < kRows; ++row) {
      const std::optional<std::uint64_t> next =
          row + 1 < kRows ? std::optional<std::uint64_t>((swath * kRows + row + 1) % 1600)
                          : std::nullopt;
      sampler.ink_values_row((swath * kRows + row) % 1600, prepared, values, next);
      sink += values[row % kBatch][0];
    }
    done += kBatch * kRows;
    ++swath;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  if (sink == 1) std::printf(" ");
  return static_cast<double>(done) / elapsed;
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
  std::printf(
      "\nrow path (ink_values_row) on a photo-like image, 1 thread, ink values/s and speed-up over "
      "scalar\n");
  const engine::tintra3::SimdTarget chosen = engine::tintra3::row_kernels().target;
  for (const Kind& kind : kinds) {
    const auto sampler = make(kind.type, kind.icc_transformation, true);
    std::printf("%-32s", kind.name);
    double scalar = 0;
    for (engine::tintra3::SimdTarget target : engine::tintra3::kSimdTargets) {
      const std::string_view name = engine::tintra3::simd_target_name(target);
      if (!engine::tintra3::use_row_kernels(target)) {
        std::printf("  %.*s: not on this processor", static_cast<int>(name.size()), name.data());
        continue;
      }
      row_rate(*sampler, 0);  // one sweep: fills the colour memo
      const double rate = row_rate(*sampler, seconds);
      if (target == engine::tintra3::SimdTarget::kScalar) scalar = rate;
      std::printf("  %.*s %.3e (%.2fx)", static_cast<int>(name.size()), name.data(), rate,
                  rate / scalar);
    }
    std::printf("\n");
  }
  engine::tintra3::use_row_kernels(chosen);
  return 0;
}
