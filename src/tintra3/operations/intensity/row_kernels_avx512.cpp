// The row kernels over AVX-512 vectors of 16 floats, built with -mavx512f -mavx512bw (and never
// -mfma; the build keeps -ffp-contract=off, so that no multiply is fused with an add); the
// dispatch in row_kernels.cpp hands them out only on processors that have AVX-512F and BW.
#include <immintrin.h>

#include "tintra3/operations/intensity/row_kernels_vector.hpp"

namespace engine::tintra3::detail {
namespace {

// 16 colours a gather (the masked forms of the intrinsics: g++ 12 warns about the others'
// undefined inputs). The keys come from the pixels' bytes with one in-lane shuffle: for RGB,
// the 48 bytes of 16 pixels are first spread so that each 128-bit lane holds its four pixels' 12.
std::size_t look_up_colors(const std::uint8_t* pixels, std::size_t channels, std::size_t count,
                           const std::uint32_t* stored, std::uint32_t* out, bool& missed) {
  const __m512i none = _mm512_setzero_si512();
  const __m512i all = _mm512_set1_epi32(-1);
  const bool rgb = channels == 3;
  const __m512i spread = _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
  // The byte each key byte (B, G, R, 0) takes from its lane's pixels; 0xFF gives a zero byte.
  const __m512i to_key = rgb ? _mm512_setr4_epi32(0xFF000102, 0xFF030405, 0xFF060708, 0xFF090A0B)
                             : _mm512_setr4_epi32(0xFF000102, 0xFF040506, 0xFF08090A, 0xFF0C0D0E);
  __mmask16 empty = 0;
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m512i bytes = _mm512_loadu_si512(pixels + channels * i);
    if (rgb) bytes = _mm512_maskz_permutexvar_epi32(0xFFFF, spread, bytes);
    const __m512i keys = _mm512_shuffle_epi8(bytes, to_key);
    const __m512i entries = _mm512_mask_i32gather_epi32(none, 0xFFFF, keys, stored, 4);
    empty |= _mm512_cmpeq_epi32_mask(entries, none);
    _mm512_storeu_si512(out + i, _mm512_xor_si512(entries, all));
  }
  if (empty != 0) missed = true;
  return i;
}

}  // namespace

extern const RowKernels kAvx512RowKernels;
const RowKernels kAvx512RowKernels = {SimdTarget::kAvx512,
                                      16,
                                      &VectorRowKernels<16>::unit_runs,
                                      &VectorRowKernels<16>::interpolate_units,
                                      &VectorRowKernels<16>::interpolate_columns<true>,
                                      &VectorRowKernels<16>::screen_row,
                                      &look_up_colors};

}  // namespace engine::tintra3::detail
