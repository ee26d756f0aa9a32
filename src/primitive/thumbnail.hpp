// make_thumbnail: a small AVIF preview of an image, converted to sRGB with the stored profiles.
//
// Runs on the engine worker thread; keeps no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "lib/base/error.hpp"
#include "primitive/image_buffer.hpp"

namespace engine::primitive {

// The AVIF file bytes of a thumbnail whose longer side is `thumbnail_width` pixels.
std::expected<std::vector<std::uint8_t>, ThumbnailError> make_thumbnail(
    const SharedImage& image, std::uint64_t thumbnail_width);

}  // namespace engine::primitive
