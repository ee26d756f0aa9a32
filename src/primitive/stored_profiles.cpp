#include "primitive/stored_profiles.hpp"

// The profile files are pulled in by the assembler, byte for byte, from the paths that the build
// checked at configure time (stored_profiles.cmake). The symbols are hidden so that they stay
// private to the program.
// clang-format off
__asm__(
    ".section .rodata.engine_stored_profiles,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl engine_stored_srgb_begin\n"
    ".hidden engine_stored_srgb_begin\n"
    ".globl engine_stored_srgb_end\n"
    ".hidden engine_stored_srgb_end\n"
    "engine_stored_srgb_begin:\n"
    ".incbin \"" ENGINE_SRGB_PROFILE_PATH "\"\n"
    "engine_stored_srgb_end:\n"
    ".balign 16\n"
    ".globl engine_stored_cmyk_begin\n"
    ".hidden engine_stored_cmyk_begin\n"
    ".globl engine_stored_cmyk_end\n"
    ".hidden engine_stored_cmyk_end\n"
    "engine_stored_cmyk_begin:\n"
    ".incbin \"" ENGINE_CMYK_PROFILE_PATH "\"\n"
    "engine_stored_cmyk_end:\n"
    ".previous\n");
// clang-format on

extern "C" {
extern const std::uint8_t engine_stored_srgb_begin[];
extern const std::uint8_t engine_stored_srgb_end[];
extern const std::uint8_t engine_stored_cmyk_begin[];
extern const std::uint8_t engine_stored_cmyk_end[];
}

namespace engine::primitive {

std::span<const std::uint8_t> srgb_profile() {
  return {engine_stored_srgb_begin, engine_stored_srgb_end};
}

std::span<const std::uint8_t> cmyk_profile() {
  return {engine_stored_cmyk_begin, engine_stored_cmyk_end};
}

}  // namespace engine::primitive
