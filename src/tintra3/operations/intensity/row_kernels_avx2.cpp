// The row kernels over AVX2 vectors of 8 floats, built with -mavx2 (and never -mfma, so that no
// multiply is fused with an add); the dispatch in row_kernels.cpp hands them out only on
// processors that have AVX2.
#include <immintrin.h>

#include "tintra3/operations/intensity/row_kernels_vector.hpp"

namespace engine::tintra3::detail {
namespace {

// 8 colours a gather. The keys come from the pixels' bytes with one in-lane shuffle: for RGB,
// each 128-bit lane is loaded with its four pixels' 12 bytes.
std::size_t look_up_colors(const std::uint8_t* pixels, std::size_t channels, std::size_t count,
                           const std::uint32_t* stored, std::uint32_t* out, bool& missed) {
  const __m256i none = _mm256_setzero_si256();
  const __m256i all = _mm256_set1_epi32(-1);
  const bool rgb = channels == 3;
  const __m128i lane_key =
      rgb ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
          : _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
  const __m256i to_key = _mm256_broadcastsi128_si256(lane_key);
  const auto* table = reinterpret_cast<const int*>(stored);
  int empty = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const std::uint8_t* at = pixels + channels * i;
    const __m256i bytes =
        _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4 * channels)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    const __m256i keys = _mm256_shuffle_epi8(bytes, to_key);
    const __m256i entries = _mm256_i32gather_epi32(table, keys, 4);
    empty |= _mm256_movemask_epi8(_mm256_cmpeq_epi32(entries, none));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(entries, all));
  }
  if (empty != 0) missed = true;
  return i;
}

}  // namespace

extern const RowKernels kAvx2RowKernels;
const RowKernels kAvx2RowKernels = {SimdTarget::kAvx2,
                                    8,
                                    &VectorRowKernels<8>::unit_runs,
                                    &VectorRowKernels<8>::interpolate_units,
                                    &VectorRowKernels<8>::interpolate_columns<true>,
                                    &VectorRowKernels<8>::screen_row,
                                    &look_up_colors};

}  // namespace engine::tintra3::detail
