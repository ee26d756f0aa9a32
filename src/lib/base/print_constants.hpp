// The fixed facts of the printer and of the images it prints, which every layer shares: the
// four inks of the carriage and the resolution at which an image's pixels are measured on paper.
//
// Constants only; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rules/request_rules_table.hpp"

namespace engine {

// Cyan, magenta, yellow and black, in that order: index 0 to 3 of every per-ink list and bit 0
// to 3 of every dot byte.
inline constexpr std::size_t kInkCount = 4;

// An image pixel is 1/370 inch on paper: the image's size in centimetres, the print raster
// (dpi ÷ 370 dots per pixel) and the resolution written into the head bitmaps. The value is the
// request rules' (src/rules/request_rules.json), which the front ends read too.
inline constexpr std::int32_t kImagePixelsPerInch = rules::kImagePixelsPerInch;
// The same resolution in pixels per metre, rounded to the nearest integer (14,567).
inline constexpr std::uint32_t kImagePixelsPerMetre =
    static_cast<std::uint32_t>(kImagePixelsPerInch / 0.0254 + 0.5);
static_assert(kImagePixelsPerMetre == 14567);

}  // namespace engine
