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

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "primitive/cubic_tap.hpp"

namespace engine::tintra3 {

// value clamped to [0, 255] (NaN gives 0) and truncated toward zero.
inline std::uint8_t clamp_to_byte(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(value);
}

// The taps of one axis are the thumbnail's: one rule picks the source pixels of both.
using primitive::tap_axis;
using primitive::TapAxis;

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

  // The batch halves keep a pixel's channels side by side in the lanes of one vector (lane c
  // is channel c; RGB leaves lane 3 at 0), so one vector evaluation of the kernel does every
  // channel, each lane with the operations of the per-position form.
  using Lanes = float __attribute__((vector_size(16)));
  using Bytes = std::uint8_t __attribute__((vector_size(4)));

  // Down the columns, for print row `row`: for each source column sources[i], its four tap rows
  // interpolated, channel c in lane c of out[i].
  void interpolate_rows(std::uint64_t row, std::span<const std::uint64_t> sources,
                        Lanes* out) const {
    const TapAxis y = tap_axis(row, y_scale_, height_);
    std::array<const std::uint8_t*, 4> rows;
    for (std::size_t i = 0; i < 4; ++i) rows[i] = data_ + y.index[i] * width_ * kChannels;
    const Lanes t = {y.t, y.t, y.t, y.t};
    const Lanes half_t = {y.half_t, y.half_t, y.half_t, y.half_t};
    const std::size_t count = sources.size();
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = sources[i] * kChannels;
      out[i] = cubic_tap_lanes(unit(rows[0] + at), unit(rows[1] + at), unit(rows[2] + at),
                               unit(rows[3] + at), t, half_t);
    }
  }

  // Across, for `count` positions: position i reads the results of interpolate_rows at its four
  // taps taps[4i .. 4i + 3], with fraction t[i] and half_t[i]; its channel bytes go to
  // out[4i .. 4i + 3] (byte 3 is 0 for RGB).
  static void interpolate_columns(const Lanes* rows_done, const std::uint32_t* taps, const float* t,
                                  const float* half_t, std::size_t count, std::uint8_t* out) {
    using Ints = std::int32_t __attribute__((vector_size(16)));
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t* tap = taps + 4 * i;
      const Lanes ti = {t[i], t[i], t[i], t[i]};
      const Lanes half = {half_t[i], half_t[i], half_t[i], half_t[i]};
      Lanes value = cubic_tap_lanes(rows_done[tap[0]], rows_done[tap[1]], rows_done[tap[2]],
                                    rows_done[tap[3]], ti, half) *
                    255.0f;
      // clamp_to_byte on every lane: not above 0 (NaN included) gives 0, 255 and above 255,
      // the rest truncates toward zero.
      value = value > 0.0f ? value : 0.0f;
      value = value < 255.0f ? value : 255.0f;
      const Bytes bytes = __builtin_convertvector(__builtin_convertvector(value, Ints), Bytes);
      std::memcpy(out + 4 * i, &bytes, 4);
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
  // cubic_tap on every lane, with the same operations in the same order.
  static Lanes cubic_tap_lanes(Lanes p0, Lanes p1, Lanes p2, Lanes p3, Lanes t, Lanes half_t) {
    return p1 + half_t * ((p2 - p0) + t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) +
                                           t * (3.0f * (p1 - p2) + p3 - p0)));
  }

  // The channel bytes of the pixel at `pixel`, each ÷ 255 (as kUnit), in lanes 0 to
  // kChannels − 1; lane 3 is 0 for RGB.
  static Lanes unit(const std::uint8_t* pixel) {
    Bytes bytes = {0, 0, 0, 0};
    std::memcpy(&bytes, pixel, kChannels);
    // The same quotient as kUnit: one correctly rounded division of the byte's value.
    return __builtin_convertvector(bytes, Lanes) / 255.0f;
  }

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
