// VectorRowKernels<W>: the row kernels (row_kernels.hpp) over vectors of W floats, written once
// with the compiler's generic vectors and instantiated for one W in each instruction set's
// translation unit, which the compiler turns into that set's instructions. Each W is
// instantiated in exactly one translation unit, and the kernels call no library code and no
// function of ours that another translation unit instantiates too (primitive::cubic_tap only
// for this W's vector type), so no function compiled for a wider instruction set can stand in
// for a narrower one at link time.
//
// Every lane computes the per-position form's operations in its order: byte ÷ 255 (one
// correctly rounded division), cubic_tap down, cubic_tap across, × 255, clamp_to_byte. Stateless;
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "primitive/cubic_tap.hpp"
#include "tintra3/operations/intensity/row_kernels.hpp"

namespace engine::tintra3::detail {

// The vector types of W lanes, spelled out per W: g++ takes no vector_size that depends on a
// template parameter.
template <std::size_t W>
struct LaneTypes;
#define ENGINE_LANE_TYPES(W)                                           \
  template <>                                                          \
  struct LaneTypes<W> {                                                \
    typedef float Floats __attribute__((vector_size(4 * (W))));        \
    typedef std::int32_t Ints __attribute__((vector_size(4 * (W))));   \
    typedef std::uint8_t Bytes __attribute__((vector_size(W)));        \
    typedef std::uint8_t Cells __attribute__((vector_size(4 * (W))));  \
    typedef std::uint32_t Words __attribute__((vector_size(4 * (W)))); \
  }
ENGINE_LANE_TYPES(4);
ENGINE_LANE_TYPES(8);
ENGINE_LANE_TYPES(16);
#undef ENGINE_LANE_TYPES

template <std::size_t W>
struct VectorRowKernels {
  using Floats = typename LaneTypes<W>::Floats;
  using Ints = typename LaneTypes<W>::Ints;
  using Bytes = typename LaneTypes<W>::Bytes;
  using Cells = typename LaneTypes<W>::Cells;  // W positions' four bytes
  using Words = typename LaneTypes<W>::Words;  // the same, one lane per position

  static Floats splat(float value) {
    Floats out;
    for (std::size_t l = 0; l < W; ++l) out[l] = value;
    return out;
  }

  // primitive::cubic_tap on every lane: the one formula, instantiated for this W's vectors
  // (only in this W's translation unit).
  static Floats cubic_tap(Floats p0, Floats p1, Floats p2, Floats p3, Floats t, Floats half_t) {
    return primitive::cubic_tap(p0, p1, p2, p3, t, half_t);
  }

  // The W bytes at `bytes`, each ÷ 255 as kUnit.
  static Floats unit(Bytes bytes) { return __builtin_convertvector(bytes, Floats) / 255.0f; }

  static void interpolate_rows(const std::uint8_t* const* rows, const ByteRun* runs,
                               std::size_t run_count, float t, float half_t, float* out) {
    const Floats tv = splat(t);
    const Floats half = splat(half_t);
    for (std::size_t r = 0; r < run_count; ++r) {
      const ByteRun& run = runs[r];
      float* to = out + run.out;
      std::size_t b = 0;
      for (; b + W <= run.length; b += W) {
        Bytes p[4];
        for (std::size_t i = 0; i < 4; ++i) std::memcpy(&p[i], rows[i] + run.offset + b, W);
        const Floats value = cubic_tap(unit(p[0]), unit(p[1]), unit(p[2]), unit(p[3]), tv, half);
        std::memcpy(to + b, &value, sizeof value);
      }
      // The last bytes of the run, short of a vector: read and written no further than the run.
      if (b < run.length) {
        const std::size_t rest = run.length - b;
        Bytes p[4] = {};
        for (std::size_t i = 0; i < 4; ++i) std::memcpy(&p[i], rows[i] + run.offset + b, rest);
        const Floats value = cubic_tap(unit(p[0]), unit(p[1]), unit(p[2]), unit(p[3]), tv, half);
        std::memcpy(to + b, &value, rest * sizeof(float));
      }
    }
  }

  // The W results that a block's lanes read for one tap: from two vectors loaded at base when
  // they all lie in that window (one permutation), else one by one.
  template <bool kPermute>
  static Floats tap_lanes(const float* rows_done, const ColumnLanesView& lanes, std::size_t at) {
    const float* window = rows_done + lanes.base[at];
    const std::int32_t* index = lanes.index + at * W;
    if constexpr (kPermute) {
      if (lanes.window[at]) {
        Floats low, high;
        Ints lane_index;
        std::memcpy(&low, window, sizeof low);
        std::memcpy(&high, window + W, sizeof high);
        std::memcpy(&lane_index, index, sizeof lane_index);
        return __builtin_shuffle(low, high, lane_index);
      }
    }
    Floats out;
    for (std::size_t l = 0; l < W; ++l) out[l] = window[index[l]];
    return out;
  }

  template <bool kPermute>
  static void interpolate_columns(const float* rows_done, const ColumnLanesView& lanes,
                                  std::uint8_t* out) {
    for (std::size_t b = 0; b < lanes.blocks; ++b) {
      const Floats p0 = tap_lanes<kPermute>(rows_done, lanes, 4 * b);
      const Floats p1 = tap_lanes<kPermute>(rows_done, lanes, 4 * b + 1);
      const Floats p2 = tap_lanes<kPermute>(rows_done, lanes, 4 * b + 2);
      const Floats p3 = tap_lanes<kPermute>(rows_done, lanes, 4 * b + 3);
      Floats t, half_t;
      std::memcpy(&t, lanes.t + b * W, sizeof t);
      std::memcpy(&half_t, lanes.half_t + b * W, sizeof half_t);
      Floats value = cubic_tap(p0, p1, p2, p3, t, half_t) * 255.0f;
      // clamp_to_byte on every lane: not above 0 (NaN included) gives 0, 255 and above give 255,
      // the rest truncates toward zero.
      value = value > 0.0f ? value : 0.0f;
      value = value < 255.0f ? value : 255.0f;
      const Bytes bytes = __builtin_convertvector(__builtin_convertvector(value, Ints), Bytes);
      std::memcpy(out + b * W, &bytes, W);
    }
  }

  // The dot bytes of W positions: their four ink values against their cells' thresholds (each
  // ANDed with `keep`); `bit` holds 1 << k in byte k of every position. The fired inks' bits of
  // a position are summed into its top byte (they do not overlap, so the sum is their union),
  // and the W top bytes are gathered into the first W bytes.
  static void screen_block(const Cells& values, Cells thresholds, const Cells& keep,
                           const Cells& bit, const Cells& top_bytes, std::uint8_t* out) {
    thresholds &= keep;
    const Cells fired = reinterpret_cast<Cells>(values > thresholds) & bit;
    const Words summed = reinterpret_cast<Words>(fired) * 0x01010101u;
    const Cells dots = __builtin_shuffle(reinterpret_cast<Cells>(summed), top_bytes);
    std::memcpy(out, &dots, W);
  }

  static void screen_row(const std::uint8_t* values, const std::uint64_t* columns,
                         std::size_t count, const std::uint8_t* matrix_row, std::uint32_t keep,
                         std::uint8_t* out) {
    Words keep_words;
    for (std::size_t l = 0; l < W; ++l) keep_words[l] = keep;
    const Cells keep_bytes = reinterpret_cast<Cells>(keep_words);
    Cells bit, top_bytes;
    for (std::size_t b = 0; b < 4 * W; ++b) {
      bit[b] = static_cast<std::uint8_t>(1u << (b % 4));
      top_bytes[b] = static_cast<std::uint8_t>(b < W ? 4 * b + 3 : 0);
    }
    std::size_t i = 0;
    for (; i + W <= count; i += W) {
      Cells value, threshold;
      std::memcpy(&value, values + 4 * i, sizeof value);
      const std::uint64_t first = columns[i] & 1023;
      if (columns[i + W - 1] - columns[i] == W - 1 && first + W <= 1024) {
        // Adjacent columns within one tile of the matrix: adjacent cells.
        std::memcpy(&threshold, matrix_row + 4 * first, sizeof threshold);
      } else {
        for (std::size_t l = 0; l < W; ++l) {
          std::memcpy(reinterpret_cast<std::uint8_t*>(&threshold) + 4 * l,
                      matrix_row + 4 * (columns[i + l] & 1023), 4);
        }
      }
      screen_block(value, threshold, keep_bytes, bit, top_bytes, out + i);
    }
    if (i < count) {
      // The last positions, short of a vector: the rest of the block has values 0, which never
      // fire, and only the positions' bytes are written.
      const std::size_t rest = count - i;
      Cells value{}, threshold{};
      std::memcpy(&value, values + 4 * i, 4 * rest);
      for (std::size_t l = 0; l < rest; ++l) {
        std::memcpy(reinterpret_cast<std::uint8_t*>(&threshold) + 4 * l,
                    matrix_row + 4 * (columns[i + l] & 1023), 4);
      }
      std::uint8_t dots[W];
      screen_block(value, threshold, keep_bytes, bit, top_bytes, dots);
      std::memcpy(out + i, dots, rest);
    }
  }
};

}  // namespace engine::tintra3::detail
