// cubic_tap: the four-tap Catmull-Rom cubic (cubic convolution with a = -0.5), and tap_axis, the
// four tap indices and the fraction of one axis, shared by the thumbnail's resampling and the
// print sampler so that both pick the same source pixels.
//
// Pure inline functions without allocation; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "lib/base/saturating.hpp"

namespace engine::primitive {

// Interpolates between p1 (at t = 0) and p2 (at t = 1); p0 and p3 are the outer taps at
// floor - 1 and floor + 2. half_t is t × 0.5, computed once by the caller. Single precision,
// evaluated in exactly this nesting so that every build gives the same bits. `Value` is float,
// or a compiler vector of floats (the sampler's row kernels), on which every lane does these
// same operations in this same order.
template <typename Value>
inline Value cubic_tap(Value p0, Value p1, Value p2, Value p3, Value t, Value half_t) {
  return p1 + half_t * ((p2 - p0) + t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) +
                                         t * (3.0f * (p1 - p2) + p3 - p0)));
}

// The taps and fraction of one axis: four source indices, clamped to [0, extent − 1], and
// t = the fraction of the source position in single precision, with half_t = t × 0.5.
struct TapAxis {
  std::array<std::uint64_t, 4> index;
  float t;
  float half_t;
};

// The taps around source position `position` × `scale` (in double precision) on an axis of
// `extent` samples: floor − 1 to floor + 2, each clamped to the axis, so that positions outside
// repeat the edge samples. `extent` must be at least 1.
inline TapAxis tap_axis(std::uint64_t position, double scale, std::uint64_t extent) {
  const double source = static_cast<double>(position) * scale;
  const std::int64_t floor = floor_to_i64(source);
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

}  // namespace engine::primitive
