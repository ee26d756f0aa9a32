// The row kernels over AVX-512 vectors of 16 floats, built with -mavx512f -mavx512bw (and never
// -mfma; the build keeps -ffp-contract=off, so that no multiply is fused with an add); the
// dispatch in row_kernels.cpp hands them out only on processors that have AVX-512F and BW.
#include "tintra3/operations/intensity/row_kernels_vector.hpp"

namespace engine::tintra3::detail {

extern const RowKernels kAvx512RowKernels;
const RowKernels kAvx512RowKernels = {
    SimdTarget::kAvx512, 16, &VectorRowKernels<16>::interpolate_rows,
    &VectorRowKernels<16>::interpolate_columns<true>, &VectorRowKernels<16>::screen_row};

}  // namespace engine::tintra3::detail
