#include "tintra3/operations/intensity/threshold_matrix.hpp"

// The assembler pulls in the table byte for byte from the path that threshold_matrix.cmake
// passes in. The symbol is hidden, so it stays private to the program.
// clang-format off
__asm__(
    ".section .rodata.engine_threshold_matrix,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl engine_threshold_matrix\n"
    ".hidden engine_threshold_matrix\n"
    ".type engine_threshold_matrix, @object\n"
    "engine_threshold_matrix:\n"
    ".incbin \"" ENGINE_THRESHOLD_MATRIX_PATH "\"\n"
    ".size engine_threshold_matrix, . - engine_threshold_matrix\n"
    ".previous\n");
// clang-format on
