/*
 * Divides colours by their alpha in place, skipping the division for opaque and fully transparent
 * pixels.
 */
#include "primitive/loaders/associated_alpha.hpp"

#include <algorithm>

namespace engine::primitive {

void unassociate_alpha(std::span<std::uint8_t> rgba) {
  std::uint8_t* pixel = rgba.data();
  std::uint8_t* const end = pixel + rgba.size() / 4 * 4;
  for (; pixel != end; pixel += 4) {
    const unsigned alpha = pixel[3];
    // Opaque pixels are their own straight form: (c × 255 + 127) / 255 is c.
    if (alpha == 255) continue;
    if (alpha == 0) {
      pixel[0] = pixel[1] = pixel[2] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      // Adding half the divisor rounds to nearest: 64 at alpha 128 gives 16,384 / 128 = 128. A
      // colour above its alpha would exceed 255, hence the cap.
      pixel[c] = static_cast<std::uint8_t>(std::min(255u, (pixel[c] * 255u + alpha / 2) / alpha));
    }
  }
}

}  // namespace engine::primitive
