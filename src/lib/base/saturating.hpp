// Conversions from double to integers, and integer sums and products, that never overflow: each
// rule says how it rounds and what it gives at the ends of the target range and for NaN, so callers
// with different needs pick the rule by name rather than writing their own.
//
// Pure inline functions; safe from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace engine {

// Truncation toward zero to an unsigned 64-bit integer: NaN and values up to 0 give 0, 2^64 and
// above give the largest value.
inline std::uint64_t truncate_to_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Truncation toward zero to a signed 32-bit integer, saturating at both ends; NaN gives 0.
inline std::int32_t truncate_to_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

// floor(value) as a signed 64-bit integer, saturating at both ends; NaN gives 0.
inline std::int64_t floor_to_i64(double value) {
  if (std::isnan(value)) return 0;
  const double floored = std::floor(value);
  if (floored >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (floored < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(floored);
}

// a + b, or the largest value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// a × b, or the largest value when the product does not fit.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

}  // namespace engine
