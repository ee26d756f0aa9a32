// The row kernels over AVX2 vectors of 8 floats, built with -mavx2 (and never -mfma, so that no
// multiply is fused with an add); the dispatch in row_kernels.cpp hands them out only on
// processors that have AVX2.
#include "tintra3/operations/intensity/row_kernels_vector.hpp"

namespace engine::tintra3::detail {

extern const RowKernels kAvx2RowKernels;
const RowKernels kAvx2RowKernels = {SimdTarget::kAvx2, 8, &VectorRowKernels<8>::interpolate_rows,
                                    &VectorRowKernels<8>::interpolate_columns<true>,
                                    &VectorRowKernels<8>::screen_row};

}  // namespace engine::tintra3::detail
