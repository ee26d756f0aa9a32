// RowKernels: the two halves of the batch sampler's cubic resampling of one raster row (down the
// four tap rows, then across the four tap columns), with print positions in vector lanes, in one
// version per instruction set: scalar, SSE2, AVX2 and AVX-512, each compiled in a translation
// unit of its own. Every version performs, lane by lane, exactly the single-precision operations
// of the per-position form (SourceResampler::resample) in the same order, and none fuses a
// multiply with an add, so all give the same bytes; they differ only in how many lanes one
// instruction covers.
//
// The version that jobs use is picked once, on first use, as the widest the processor has;
// ENGINE_SIMD=scalar|sse2|avx2|avx512 in the environment picks another (for tests and
// benchmarks; a target the processor lacks falls back to the widest it has), and so does
// use_row_kernels. The tables are constant and the kernels only read their inputs and write
// their outputs, so any number of threads call them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace engine::tintra3 {

enum class SimdTarget { kScalar, kSse2, kAvx2, kAvx512 };

inline constexpr SimdTarget kSimdTargets[] = {SimdTarget::kScalar, SimdTarget::kSse2,
                                              SimdTarget::kAvx2, SimdTarget::kAvx512};

// "scalar", "sse2", "avx2" or "avx512": the names ENGINE_SIMD takes.
std::string_view simd_target_name(SimdTarget target);
std::optional<SimdTarget> parse_simd_target(std::string_view name);

// A run of adjacent source columns of a batch: their bytes are consecutive in every tap row, and
// their results (one float per byte) are consecutive too.
struct ByteRun {
  std::uint64_t offset;  // first byte, from the start of a row
  std::uint32_t out;     // first result
  std::uint32_t length;  // bytes
};

// The across half of a batch, laid out for vectors of `lanes` floats: lane L (over all blocks)
// is channel L mod C of position L ÷ C, and block b is lanes b × lanes to (b + 1) × lanes − 1.
// For every block and tap, the lanes read results base + index[l]; `window` says that every
// index is below 2 × lanes, so that the block can take all of them from two vectors loaded at
// base.
struct ColumnLanes {
  std::size_t lanes = 0;             // the vector width this was laid out for
  std::size_t blocks = 0;            // blocks, the last one padded
  std::vector<std::uint32_t> base;   // per block and tap (block × 4 + tap)
  std::vector<std::uint8_t> window;  // per block and tap: 1 when the lanes read within a window
  std::vector<std::int32_t> index;   // per block, tap and lane
  std::vector<float> t;              // per lane: the fraction of its position
  std::vector<float> half_t;         // and half of it
};

// What a kernel reads of a ColumnLanes: plain pointers, so that the kernels' translation units,
// compiled for other processors, instantiate no library code.
struct ColumnLanesView {
  std::size_t blocks;
  const std::uint32_t* base;
  const std::uint8_t* window;
  const std::int32_t* index;
  const float* t;
  const float* half_t;
};

struct RowKernels {
  SimdTarget target;
  std::size_t lanes;  // floats per vector

  // Down the tap rows, in two steps. unit_runs: for every run, each byte b of `row` at
  // run.offset + b, ÷ 255 (one correctly rounded division), to out[run.out + b]: a source row's
  // bytes as the down pass reads them, converted once for every print row that taps it.
  // interpolate_units: for each j below `count`, cubic_tap of rows[0][j] to rows[3][j] with
  // fraction t, to out[j]; it may read and write up to lanes − 1 floats past `count`.
  void (*unit_runs)(const std::uint8_t* row, const ByteRun* runs, std::size_t run_count,
                    float* out);
  void (*interpolate_units)(const float* const* rows, std::size_t count, float t, float half_t,
                            float* out);

  // Across: for every lane, cubic_tap of the four results it reads (rows_done at base + index)
  // with the lane's fraction, × 255 and clamped to a byte as clamp_to_byte does, to out[lane].
  // `out` holds blocks × lanes bytes; rows_done has 2 × lanes readable floats past every base.
  void (*interpolate_columns)(const float* rows_done, const ColumnLanesView& lanes,
                              std::uint8_t* out);

  // Screening of one raster row: for each of `count` positions, the dot byte of its four ink
  // values (values[4i + k], ink k) against the thresholds of its column's cell in `matrix_row`
  // (the raster row's 4096 bytes of the threshold matrix; columns[i] mod 1024 picks the cell),
  // to out[i]. Ink k fires when its value is greater than its threshold ANDed with byte k of
  // `keep`: 0xFF screens the ink, 0 makes it solid (it fires wherever its value is not 0).
  void (*screen_row)(const std::uint8_t* values, const std::uint64_t* columns, std::size_t count,
                     const std::uint8_t* matrix_row, std::uint32_t keep, std::uint8_t* out);

  // Colour lookups with the processor's gathers, lanes positions to one instruction; null where
  // the target has no gathers (the sampler then looks colours up one at a time). For the leading
  // whole vectors of `count` pixels of `channels` bytes (3: R, G, B; 4: R, G, B, A), the entry of
  // `stored` (ColorTable's entries: inverted C, M, Y, K, 0 where not filled) at the pixel's key
  // R << 16 | G << 8 | B, inverted, to out[i]: the colour's C, M, Y, K where it is filled and
  // 0xFFFFFFFF where not. Returns how many pixels it looked up (a multiple of lanes) and sets
  // `missed` when one of them was not filled. `pixels` has 64 readable bytes past its last pixel.
  std::size_t (*look_up_colors)(const std::uint8_t* pixels, std::size_t channels, std::size_t count,
                                const std::uint32_t* stored, std::uint32_t* out, bool& missed);
};

// The kernels that batches prepared from now on use: chosen once (see above) unless
// use_row_kernels changed them.
const RowKernels& row_kernels();

// The kernels for `target`, or null when the processor lacks its instructions.
const RowKernels* row_kernels_for(SimdTarget target);

// Makes batches prepared from now on use `target`; false, changing nothing, when the processor
// lacks it. For tests and benchmarks.
bool use_row_kernels(SimdTarget target);

// The runs of adjacent columns among `sources` (sorted, distinct) for pixels of `channels` bytes.
void byte_runs(std::span<const std::uint64_t> sources, std::size_t channels,
               std::vector<ByteRun>& out);

// Lays out `count` positions of `channels` channels for vectors of `lanes` floats: position i
// reads the results of its taps taps[4i .. 4i + 3] (as positions in the runs' sources, channel c
// of tap s being result s × channels + c), with fraction t[i] and half_t[i].
void lay_out_columns(std::size_t lanes, std::size_t channels, std::size_t count,
                     const std::uint32_t* taps, const float* t, const float* half_t,
                     ColumnLanes& out);

inline ColumnLanesView view(const ColumnLanes& lanes) {
  return {lanes.blocks,       lanes.base.data(), lanes.window.data(),
          lanes.index.data(), lanes.t.data(),    lanes.half_t.data()};
}

}  // namespace engine::tintra3
