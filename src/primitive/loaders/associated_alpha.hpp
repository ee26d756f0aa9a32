// unassociate_alpha: turns pixels whose colours are premultiplied by their alpha (associated
// alpha, as a TIFF's ExtraSamples may declare it) into the straight alpha that an ImageBuffer
// holds.
//
// A pure function over the caller's buffer: it allocates nothing and may run on any thread for
// distinct buffers.
#pragma once

#include <cstdint>
#include <span>

namespace engine::primitive {

// Rewrites every RGBA pixel of `rgba` (4 bytes each, alpha last) in place: each colour c of a
// pixel with alpha a becomes min(255, (c × 255 + a / 2) / a) in integer arithmetic, and 0 when
// a is 0. Alpha itself is unchanged.
void unassociate_alpha(std::span<std::uint8_t> rgba);

}  // namespace engine::primitive
