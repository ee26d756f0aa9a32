// write_avif: wraps encoded AV1 pictures in an AVIF file (ISO/IEC 23000-22): a primary colour
// item and, optionally, an alpha auxiliary item.
//
// A pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "primitive/av1_encoder.hpp"

namespace engine::primitive {

// The file bytes: ftyp (brands avif, mif1); meta with hdlr "pict", pitm, iloc, iinf, for alpha an
// iref "auxl" from the alpha item to the colour item, and iprp with ispe, pixi, av1C, the colour
// item's nclx colr (BT.709 primaries, sRGB transfer, BT.709 matrix, limited range) and the alpha
// item's auxC "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"; then mdat with the colour data
// followed by the alpha data. `alpha` may be null.
std::vector<std::uint8_t> write_avif(const Av1Image& color, const Av1Image* alpha,
                                     std::uint32_t width, std::uint32_t height,
                                     std::uint8_t bit_depth);

}  // namespace engine::primitive
