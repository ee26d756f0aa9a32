// The two ICC profiles stored in the program: byte-exact copies of the published sRGB v4 ICC
// preference profile and of the eciCMYK (FOGRA53) output profile.
//
// The bytes are embedded at build time and never change; any thread may read them at any time.
#pragma once

#include <cstdint>
#include <span>

namespace engine::primitive {

// The stored sRGB profile (60,960 bytes): the thumbnail's output and the stored source profile
// of RGB and RGBA images.
std::span<const std::uint8_t> srgb_profile();

// The stored CMYK profile (1,797,792 bytes): the stored device profile and the stored source
// profile of CMYK images.
std::span<const std::uint8_t> cmyk_profile();

}  // namespace engine::primitive
