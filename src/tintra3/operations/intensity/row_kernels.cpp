/*
 * Selects one kernel table for the process and prepares the index data that the kernels read. The
 * selection lives in a single atomic pointer, filled on first access and replaceable afterwards.
 * The two layout functions work in sequence: sorted source columns become byte runs, which fix
 * where each column's results lie, and each position's taps then become per-lane offsets into
 * those results.
 */
#include "tintra3/operations/intensity/row_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace engine::tintra3 {

namespace detail {
extern const RowKernels kScalarRowKernels;
#if defined(ENGINE_X86_ROW_KERNELS)
extern const RowKernels kSse2RowKernels;
extern const RowKernels kAvx2RowKernels;
extern const RowKernels kAvx512RowKernels;
#endif
}  // namespace detail

std::string_view simd_target_name(SimdTarget target) {
  switch (target) {
    case SimdTarget::kScalar:
      return "scalar";
    case SimdTarget::kSse2:
      return "sse2";
    case SimdTarget::kAvx2:
      return "avx2";
    case SimdTarget::kAvx512:
      return "avx512";
  }
  return "";
}

std::optional<SimdTarget> parse_simd_target(std::string_view name) {
  for (SimdTarget target : kSimdTargets) {
    if (simd_target_name(target) == name) return target;
  }
  return std::nullopt;
}

const RowKernels* row_kernels_for(SimdTarget target) {
  switch (target) {
    case SimdTarget::kScalar:
      return &detail::kScalarRowKernels;
#if defined(ENGINE_X86_ROW_KERNELS)
    case SimdTarget::kSse2:
      return &detail::kSse2RowKernels;  // part of x86-64 itself
    case SimdTarget::kAvx2:
      return __builtin_cpu_supports("avx2") ? &detail::kAvx2RowKernels : nullptr;
    case SimdTarget::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
                 ? &detail::kAvx512RowKernels
                 : nullptr;
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

namespace {

// ENGINE_SIMD's target when the processor has it, else the widest target it has.
const RowKernels* choose_row_kernels() {
  if (const char* forced = std::getenv("ENGINE_SIMD")) {
    if (const auto target = parse_simd_target(forced)) {
      if (const RowKernels* kernels = row_kernels_for(*target)) return kernels;
    }
  }
  // Walks kSimdTargets from its end, so the order of that list sets the preference and must stay
  // narrowest to widest.
  for (auto target = std::end(kSimdTargets); target != std::begin(kSimdTargets);) {
    if (const RowKernels* kernels = row_kernels_for(*--target)) return kernels;
  }
  return &detail::kScalarRowKernels;
}

std::atomic<const RowKernels*>& chosen() {
  static std::atomic<const RowKernels*> kernels{choose_row_kernels()};
  return kernels;
}

}  // namespace

const RowKernels& row_kernels() { return *chosen().load(std::memory_order_acquire); }

bool use_row_kernels(SimdTarget target) {
  const RowKernels* kernels = row_kernels_for(target);
  // Checked before the store, so the shared pointer is never null and row_kernels() can
  // dereference it without a test.
  if (!kernels) return false;
  chosen().store(kernels, std::memory_order_release);
  return true;
}

void byte_runs(std::span<const std::uint64_t> sources, std::size_t channels,
               std::vector<ByteRun>& out) {
  out.clear();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // With 3 channels, sources 5, 6, 9 give the runs {15, 0, 6} and {27, 6, 3}: results are
    // packed, so the gap in the row leaves none in the output.
    if (i > 0 && sources[i] == sources[i - 1] + 1) {
      out.back().length += static_cast<std::uint32_t>(channels);
    } else {
      out.push_back({sources[i] * channels, static_cast<std::uint32_t>(i * channels),
                     static_cast<std::uint32_t>(channels)});
    }
  }
}

void lay_out_columns(std::size_t lanes, std::size_t channels, std::size_t count,
                     const std::uint32_t* taps, const float* t, const float* half_t,
                     ColumnLanes& out) {
  const std::size_t used = count * channels;
  // Rounded up: 3 positions of 3 channels fill 9 lanes, which at 4 lanes a vector takes 3 blocks,
  // the last with 3 padding lanes.
  const std::size_t blocks = (used + lanes - 1) / lanes;
  out.lanes = lanes;
  out.blocks = blocks;
  out.base.assign(4 * blocks, 0);
  out.window.assign(4 * blocks, 0);
  out.index.assign(4 * blocks * lanes, 0);
  // Padding lanes read their block's first result with fraction 0; their bytes are not used.
  out.t.assign(blocks * lanes, 0.0f);
  out.half_t.assign(blocks * lanes, 0.0f);
  for (std::size_t lane = 0; lane < used; ++lane) {
    out.t[lane] = t[lane / channels];
    out.half_t[lane] = half_t[lane / channels];
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t first = b * lanes;
    const std::size_t last = std::min(used, first + lanes);
    for (std::size_t j = 0; j < 4; ++j) {
      // The result one lane reads for tap j: with 3 channels, lane 7 is channel 1 of position 2
      // and reads taps[8 + j] * 3 + 1.
      const auto result = [&](std::size_t lane) {
        return taps[4 * (lane / channels) + j] * channels + lane % channels;
      };
      std::size_t low = result(first), high = low;
      for (std::size_t lane = first; lane < last; ++lane) {
        low = std::min(low, result(lane));
        high = std::max(high, result(lane));
      }
      const std::size_t at = 4 * b + j;
      out.base[at] = static_cast<std::uint32_t>(low);
      // With 8 lanes, results 30 to 45 span 15, below 16, and fit two vectors loaded at 30; a
      // highest result of 46 does not, and the block's lanes are then read one by one.
      out.window[at] = high - low < 2 * lanes ? 1 : 0;
      for (std::size_t lane = first; lane < last; ++lane) {
        // Never negative, since low is the minimum over these same lanes.
        out.index[at * lanes + (lane - first)] = static_cast<std::int32_t>(result(lane) - low);
      }
    }
  }
}

}  // namespace engine::tintra3
