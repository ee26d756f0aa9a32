// The row kernels over SSE2 vectors of 4 floats: the instruction set of every x86-64 processor,
// so built with the project's flags alone. Without a variable permutation in SSE2, every lane is
// loaded by itself.
#include "tintra3/operations/intensity/row_kernels_vector.hpp"

namespace engine::tintra3::detail {

extern const RowKernels kSse2RowKernels;
const RowKernels kSse2RowKernels = {SimdTarget::kSse2,
                                    4,
                                    &VectorRowKernels<4>::unit_runs,
                                    &VectorRowKernels<4>::interpolate_units,
                                    &VectorRowKernels<4>::interpolate_columns<false>,
                                    &VectorRowKernels<4>::screen_row,
                                    /*look_up_colors=*/nullptr};

}  // namespace engine::tintra3::detail
