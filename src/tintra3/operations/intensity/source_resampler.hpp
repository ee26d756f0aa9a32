// SourceResampler: resamples a source image at one print position with the four-tap cubic
// kernel, giving the position's channel bytes (3 for RGB, 4 for RGBA and CMYK).
//
// The print position (row, column) maps to the source position (row × y_scale,
// column × x_scale) in double precision; its floor picks the 4 × 4 taps around it (clamped to the
// image, so that positions outside repeat the edge pixels) and its fraction, in single precision,
// weights them: each tap column is interpolated down first, then the four results across. The
// two halves are also offered apart (`interpolate_rows`, `interpolate_columns`), for batches of
// positions on one print row: the down-the-column results of a source column are the same for
// every position whose taps read it, so a batch computes each once, with the same operations in
// the same order, hence the same bits. Only reads the image, which the caller keeps alive; any
// number of threads call it at once.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "primitive/cubic_tap.hpp"

namespace engine::tintra3 {

// floor(value) as a signed 64-bit integer, saturating at both ends of the range; NaN gives 0.
inline std::int64_t saturating_floor(double value) {
  if (std::isnan(value)) return 0;
  const double floored = std::floor(value);
  if (floored >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (floored < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(floored);
}

// value clamped to [0, 255] (NaN gives 0) and truncated toward zero.
inline std::uint8_t clamp_to_byte(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(value);
}

// The taps and fraction of one axis: four source indices, clamped to [0, extent − 1], and
// t = the fraction of the source position in single precision, with half_t = t × 0.5.
struct TapAxis {
  std::array<std::uint64_t, 4> index;
  float t;
  float half_t;
};

// `extent` must be at least 1.
inline TapAxis tap_axis(std::uint64_t position, double scale, std::uint64_t extent) {
  const double source = static_cast<double>(position) * scale;
  const std::int64_t floor = saturating_floor(source);
  TapAxis axis;
  axis.t = static_cast<float>(source - std::trunc(source));
  axis.half_t = axis.t * 0.5f;
  // Clamping the floor to [−2, extent + 1] first leaves every clamped tap as it is and keeps
  // floor − 1 and floor + 2 clear of overflow at the saturated ends.
  const auto last = static_cast<std::int64_t>(
      std::min<std::uint64_t>(extent - 1, std::numeric_limits<std::int64_t>::max() - 2));
  const std::int64_t base = std::clamp<std::int64_t>(floor, -2, last + 2);
  for (std::int64_t j = 0; j < 4; ++j) {
    axis.index[j] = static_cast<std::uint64_t>(std::clamp<std::int64_t>(base - 1 + j, 0, last));
  }
  return axis;
}

template <std::size_t kChannels>
class SourceResampler {
 public:
  using Pixel = std::array<std::uint8_t, kChannels>;

  // `data` holds width × height pixels of kChannels bytes, rows top to bottom; width and height
  // are at least 1.
  SourceResampler(const std::uint8_t* data, std::uint64_t width, std::uint64_t height,
                  double x_scale, double y_scale)
      : data_(data), width_(width), height_(height), x_scale_(x_scale), y_scale_(y_scale) {}

  // The taps and fraction of print column `column`.
  TapAxis column_axis(std::uint64_t column) const { return tap_axis(column, x_scale_, width_); }

  // Down the columns, for print row `row`: for each source column sources[i] and channel c, the
  // cubic interpolation of its four tap rows, stored at out[c × sources.size() + i].
  void interpolate_rows(std::uint64_t row, std::span<const std::uint64_t> sources,
                        float* out) const {
    const TapAxis y = tap_axis(row, y_scale_, height_);
    std::array<const std::uint8_t*, 4> rows;
    for (std::size_t i = 0; i < 4; ++i) rows[i] = data_ + y.index[i] * width_ * kChannels;
    const std::size_t count = sources.size();
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = sources[i] * kChannels;
      for (std::size_t c = 0; c < kChannels; ++c) {
        out[c * count + i] =
            primitive::cubic_tap(kUnit[rows[0][at + c]], kUnit[rows[1][at + c]],
                                 kUnit[rows[2][at + c]], kUnit[rows[3][at + c]], y.t, y.half_t);
      }
    }
  }

  // Across, for `count` positions: position i reads the results of interpolate_rows (over
  // `sources` source columns) at its four taps taps[4i .. 4i + 3], with fraction t[i] and
  // half_t[i]; its channel bytes go to out[i × kChannels + c].
  static void interpolate_columns(const float* rows_done, std::size_t sources,
                                  const std::uint32_t* taps, const float* t, const float* half_t,
                                  std::size_t count, std::uint8_t* out) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      const float* v = rows_done + c * sources;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t* tap = taps + 4 * i;
        out[i * kChannels + c] = clamp_to_byte(
            primitive::cubic_tap(v[tap[0]], v[tap[1]], v[tap[2]], v[tap[3]], t[i], half_t[i]) *
            255.0f);
      }
    }
  }

  Pixel resample(std::uint64_t row, std::uint64_t column) const {
    const TapAxis x = tap_axis(column, x_scale_, width_);
    const TapAxis y = tap_axis(row, y_scale_, height_);
    std::array<const std::uint8_t*, 4> rows;
    for (std::size_t i = 0; i < 4; ++i) rows[i] = data_ + y.index[i] * width_ * kChannels;
    Pixel out;
    for (std::size_t c = 0; c < kChannels; ++c) {
      std::array<float, 4> v;
      for (std::size_t j = 0; j < 4; ++j) {
        const std::size_t at = x.index[j] * kChannels + c;
        v[j] = primitive::cubic_tap(kUnit[rows[0][at]], kUnit[rows[1][at]], kUnit[rows[2][at]],
                                    kUnit[rows[3][at]], y.t, y.half_t);
      }
      out[c] = clamp_to_byte(primitive::cubic_tap(v[0], v[1], v[2], v[3], x.t, x.half_t) * 255.0f);
    }
    return out;
  }

 private:
  // byte ÷ 255 in single precision, for every byte.
  static constexpr std::array<float, 256> kUnit = [] {
    std::array<float, 256> unit{};
    for (int b = 0; b < 256; ++b) unit[b] = static_cast<float>(b) / 255.0f;
    return unit;
  }();

  const std::uint8_t* data_;
  std::uint64_t width_;
  std::uint64_t height_;
  double x_scale_;
  double y_scale_;
};

}  // namespace engine::tintra3
