// SourceResampler: resamples a source image at one print position with the four-tap cubic
// kernel, giving the position's channel bytes (3 for RGB, 4 for RGBA and CMYK).
//
// The print position (row, column) maps to the source position (row × y_scale,
// column × x_scale) in double precision; its floor picks the 4 × 4 taps around it (clamped to the
// image, so that positions outside repeat the edge pixels) and its fraction, in single precision,
// weights them: each tap column is interpolated down first, then the four results across. Batches
// of positions on one print row take the tap rows (`tap_rows`) and column taps (`column_axis`)
// to the row kernels (row_kernels.hpp), which do the same operations in the same order: the
// down-the-column results of a source column are the same for every position whose taps read
// it, so a batch computes each once. Only reads the image, which the caller keeps alive; any
// number of threads call it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

  // The four tap rows of print row `row` (their indices and bytes) and its fraction, for the row
  // kernels; and the source row below the last tap, which the print rows further down read next
  // (null past the image).
  struct TapRows {
    std::array<std::uint64_t, 4> index;
    std::array<const std::uint8_t*, 4> rows;
    float t;
    float half_t;
    const std::uint8_t* next;
  };
  TapRows tap_rows(std::uint64_t row) const {
    const TapAxis y = tap_axis(row, y_scale_, height_);
    TapRows out{y.index, {}, y.t, y.half_t, nullptr};
    for (std::size_t i = 0; i < 4; ++i) out.rows[i] = data_ + y.index[i] * width_ * kChannels;
    if (y.index[3] + 1 < height_) out.next = out.rows[3] + width_ * kChannels;
    return out;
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
