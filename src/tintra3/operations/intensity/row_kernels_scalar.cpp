// The row kernels one lane at a time, with the per-position form's own functions (cubic_tap,
// clamp_to_byte, the byte ÷ 255 of kUnit): the reference the vector kernels are tested against,
// and the kernels of processors without vector instructions that this build knows.
#include <cstddef>
#include <cstdint>

#include "primitive/cubic_tap.hpp"
#include "tintra3/operations/intensity/row_kernels.hpp"
#include "tintra3/operations/intensity/source_resampler.hpp"

namespace engine::tintra3::detail {
namespace {

float unit(std::uint8_t byte) { return static_cast<float>(byte) / 255.0f; }

void unit_runs(const std::uint8_t* row, const ByteRun* runs, std::size_t run_count, float* out) {
  for (std::size_t r = 0; r < run_count; ++r) {
    const ByteRun& run = runs[r];
    for (std::size_t b = 0; b < run.length; ++b) out[run.out + b] = unit(row[run.offset + b]);
  }
}

void interpolate_units(const float* const* rows, std::size_t count, float t, float half_t,
                       float* out) {
  for (std::size_t j = 0; j < count; ++j) {
    out[j] = primitive::cubic_tap(rows[0][j], rows[1][j], rows[2][j], rows[3][j], t, half_t);
  }
}

void interpolate_columns(const float* rows_done, const ColumnLanesView& lanes, std::uint8_t* out) {
  const std::size_t count = lanes.blocks;  // blocks of one lane
  for (std::size_t l = 0; l < count; ++l) {
    float p[4];
    for (std::size_t j = 0; j < 4; ++j) {
      p[j] = rows_done[lanes.base[4 * l + j] + static_cast<std::size_t>(lanes.index[4 * l + j])];
    }
    out[l] = clamp_to_byte(
        primitive::cubic_tap(p[0], p[1], p[2], p[3], lanes.t[l], lanes.half_t[l]) * 255.0f);
  }
}

void screen_row(const std::uint8_t* values, const std::uint64_t* columns, std::size_t count,
                const std::uint8_t* matrix_row, std::uint32_t keep, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* threshold = matrix_row + ((columns[i] & 1023) << 2);
    std::uint8_t dot = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const auto limit = static_cast<std::uint8_t>(threshold[k] & (keep >> (8 * k)));
      if (values[4 * i + k] > limit) dot = static_cast<std::uint8_t>(dot | 1u << k);
    }
    out[i] = dot;
  }
}

}  // namespace

extern const RowKernels kScalarRowKernels;
const RowKernels kScalarRowKernels = {
    SimdTarget::kScalar,       1, &unit_runs, &interpolate_units, &interpolate_columns, &screen_row,
    /*look_up_colors=*/nullptr};

}  // namespace engine::tintra3::detail
