// YCbCrPlanes: a thumbnail frame as the encoder takes it: limited-range BT.709 Y', Cb, Cr planes
// at full resolution (4:4:4) and a full-range alpha plane, one byte a pixel each, rows top to
// bottom.
//
// A plain value, built on the engine worker thread (with threads of its own for the rows, see
// row_bands.hpp) and then handed to the encoder's thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "primitive/row_bands.hpp"

namespace engine::primitive {

struct YCbCrPlanes {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint8_t> y, cb, cr, alpha;
  // True when some alpha byte is not 255: only then is the alpha plane encoded.
  bool alpha_used = false;
};

// Y, Cb, Cr of one sRGB pixel, single precision, rounded half away from zero.
std::array<std::uint8_t, 3> ycbcr_from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// The planes of a frame of width × height pixels of 4 bytes (red, green, blue, alpha), its rows
// cut into `threads` bands converted at once (the same bytes for any number). Once `stop` is
// requested (from any thread) the planes are left unfinished at the next row: a caller that
// passes a token checks it before using them.
YCbCrPlanes to_ycbcr_planes(std::span<const std::uint8_t> frame, std::uint64_t width,
                            std::uint64_t height, std::stop_token stop = {},
                            unsigned threads = row_band_count());

}  // namespace engine::primitive
