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

#include <immintrin.h>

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

  // The W bytes, zero-extended to 32 bits. Through 32-bit integers, because g++ converts bytes
  // to floats directly one lane at a time; with SSE2 (W = 4, no byte-to-dword widening) by
  // interleaving with zeros twice.
  static Ints widen(Bytes bytes) {
    if constexpr (W == 4) {
      typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));
      typedef std::uint16_t Halves __attribute__((vector_size(16)));
      // The four bytes as the low word of a vector (movd), not copied through memory.
      std::uint32_t word;
      std::memcpy(&word, &bytes, sizeof word);
      const Bytes16 all = reinterpret_cast<Bytes16>(Words{word, 0, 0, 0});
      const Bytes16 halves = __builtin_shuffle(
          all, Bytes16{}, Bytes16{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
      return reinterpret_cast<Ints>(__builtin_shuffle(reinterpret_cast<Halves>(halves), Halves{},
                                                      Halves{0, 8, 1, 9, 2, 10, 3, 11}));
    } else {
      return __builtin_convertvector(bytes, Ints);
    }
  }

  // The W bytes at `at`, held in a vector register: g++ 12 widens bytes that it still sees in
  // memory one lane at a time, and those in a register with one instruction (vpmovzxbd). The
  // empty statement only tells the compiler that the value is in a register.
  static Bytes load(const std::uint8_t* at) {
    Bytes bytes;
    std::memcpy(&bytes, at, W);
    asm("" : "+x"(bytes));
    return bytes;
  }

  // The W bytes at `bytes`, each ÷ 255 as kUnit (a byte converts to a float exactly, through any
  // integer type).
  static Floats unit(Bytes bytes) { return __builtin_convertvector(widen(bytes), Floats) / 255.0f; }

  static void unit_runs(const std::uint8_t* row, const ByteRun* runs, std::size_t run_count,
                        float* out) {
    for (std::size_t r = 0; r < run_count; ++r) {
      const ByteRun& run = runs[r];
      const std::uint8_t* from = row + run.offset;
      float* to = out + run.out;
      std::size_t b = 0;
      for (; b + W <= run.length; b += W) {
        const Floats value = unit(load(from + b));
        std::memcpy(to + b, &value, sizeof value);
      }
      // The last bytes of the run, short of a vector: read and written no further than the run.
      if (b < run.length) {
        const std::size_t rest = run.length - b;
        std::uint8_t tail[W] = {};
        std::memcpy(tail, from + b, rest);
        const Floats value = unit(load(tail));
        std::memcpy(to + b, &value, rest * sizeof(float));
      }
    }
  }

  static void interpolate_units(const float* const* rows, std::size_t count, float t, float half_t,
                                float* out) {
    const Floats tv = splat(t);
    const Floats half = splat(half_t);
    // Each row's vector loaded straight into a register: through an array, g++ copies the
    // vectors in halves on the stack and loads them whole, which the processor cannot forward.
    const float *row0 = rows[0], *row1 = rows[1], *row2 = rows[2], *row3 = rows[3];
    for (std::size_t j = 0; j < count; j += W) {
      Floats p0, p1, p2, p3;
      std::memcpy(&p0, row0 + j, sizeof p0);
      std::memcpy(&p1, row1 + j, sizeof p1);
      std::memcpy(&p2, row2 + j, sizeof p2);
      std::memcpy(&p3, row3 + j, sizeof p3);
      const Floats value = cubic_tap(p0, p1, p2, p3, tv, half);
      std::memcpy(out + j, &value, sizeof value);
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
      const Bytes bytes = low_bytes(reinterpret_cast<Words>(__builtin_convertvector(value, Ints)));
      std::memcpy(out + b * W, &bytes, W);
    }
  }

  // The low byte of each of the W words, in order. g++ narrows words to bytes one lane at a time
  // unless the instruction set has a way: AVX-512 narrows with vpmovdb, asked for by name (g++ 12
  // turns __builtin_convertvector of words just converted from floats into 16 single-byte
  // inserts; the masked form, since it warns of the plain one's undefined input; AVX-512's byte
  // shuffles cannot cross 128-bit lanes without VBMI), AVX2 shuffles bytes within lanes and
  // moves the lanes together (vpshufb, vpermq), SSE2 packs with saturation, exact for words
  // below 256.
  static Bytes low_bytes(Words words) {
    Bytes out;
    if constexpr (W == 16) {
      const __m128i narrowed = _mm512_maskz_cvtepi32_epi8(0xFFFF, reinterpret_cast<__m512i>(words));
      std::memcpy(&out, &narrowed, W);
    } else if constexpr (W == 8) {
      const Cells picked =
          __builtin_shuffle(reinterpret_cast<Cells>(words),
                            Cells{0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28,
                                  0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28});
      std::memcpy(&out, &picked, W);
    } else {
      const Ints small = reinterpret_cast<Ints>(words & 0xFFu);
      const auto halves = __builtin_ia32_packssdw128(small, small);
      const auto bytes = __builtin_ia32_packuswb128(halves, halves);
      std::memcpy(&out, &bytes, W);
    }
    return out;
  }

  // The dot bytes of W positions: their four ink values against their cells' thresholds (each
  // ANDed with `keep`); `bit` holds 1 << k in byte k of every position. The fired inks' bits of
  // a position (which do not overlap) are ORed into its low byte, and the W low bytes written.
  static void screen_block(Cells values, Cells thresholds, Cells keep, Cells bit,
                           std::uint8_t* out) {
    thresholds &= keep;
    Words fired = reinterpret_cast<Words>(reinterpret_cast<Cells>(values > thresholds) & bit);
    fired |= fired >> 16;
    fired |= fired >> 8;
    const Bytes dots = low_bytes(fired);
    std::memcpy(out, &dots, W);
  }

  static void screen_row(const std::uint8_t* values, const std::uint64_t* columns,
                         std::size_t count, const std::uint8_t* matrix_row, std::uint32_t keep,
                         std::uint8_t* out) {
    Words keep_words;
    for (std::size_t l = 0; l < W; ++l) keep_words[l] = keep;
    const Cells keep_bytes = reinterpret_cast<Cells>(keep_words);
    Cells bit;
    for (std::size_t b = 0; b < 4 * W; ++b) bit[b] = static_cast<std::uint8_t>(1u << (b % 4));
    std::size_t i = 0;
    for (; i + W <= count; i += W) {
      Cells value;
      std::memcpy(&value, values + 4 * i, sizeof value);
      const std::uint64_t first = columns[i] & 1023;
      if (columns[i + W - 1] - columns[i] == W - 1 && first + W <= 1024) {
        // Adjacent columns within one tile of the matrix: adjacent cells.
        Cells threshold;
        std::memcpy(&threshold, matrix_row + 4 * first, sizeof threshold);
        screen_block(value, threshold, keep_bytes, bit, out + i);
      } else {
        std::uint8_t cells[4 * W];
        for (std::size_t l = 0; l < W; ++l) {
          std::memcpy(cells + 4 * l, matrix_row + 4 * (columns[i + l] & 1023), 4);
        }
        Cells threshold;
        std::memcpy(&threshold, cells, sizeof threshold);
        screen_block(value, threshold, keep_bytes, bit, out + i);
      }
    }
    if (i < count) {
      // The last positions, short of a vector: the rest of the block has values 0, which never
      // fire, and only the positions' bytes are written.
      const std::size_t rest = count - i;
      std::uint8_t rest_values[4 * W] = {}, cells[4 * W] = {};
      std::memcpy(rest_values, values + 4 * i, 4 * rest);
      for (std::size_t l = 0; l < rest; ++l) {
        std::memcpy(cells + 4 * l, matrix_row + 4 * (columns[i + l] & 1023), 4);
      }
      Cells value, threshold;
      std::memcpy(&value, rest_values, sizeof value);
      std::memcpy(&threshold, cells, sizeof threshold);
      std::uint8_t dots[W];
      screen_block(value, threshold, keep_bytes, bit, dots);
      std::memcpy(out + i, dots, rest);
    }
  }
};

}  // namespace engine::tintra3::detail
