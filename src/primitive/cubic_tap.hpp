// cubic_tap: the four-tap Catmull-Rom cubic (cubic convolution with a = -0.5), shared by the
// thumbnail's resampling and the print sampler.
//
// A pure function; safe from any thread.
#pragma once

namespace engine::primitive {

// Interpolates between p1 (at t = 0) and p2 (at t = 1); p0 and p3 are the outer taps at
// floor - 1 and floor + 2. half_t is t × 0.5, computed once by the caller. Single precision,
// evaluated in exactly this nesting so that every build gives the same bits.
inline float cubic_tap(float p0, float p1, float p2, float p3, float t, float half_t) {
  return p1 + half_t * ((p2 - p0) + t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) +
                                         t * (3.0f * (p1 - p2) + p3 - p0)));
}

}  // namespace engine::primitive
