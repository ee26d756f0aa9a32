/*
 * Builds the sampler that matches the source image's colour type, moving the settings and the
 * colour transform into it.
 */
#include "tintra3/operations/intensity/sampler.hpp"

#include <cassert>

#include "tintra3/operations/intensity/color_sampler.hpp"

namespace engine::tintra3 {

std::unique_ptr<const Sampler> make_sampler(SamplerSettings settings, PrintTransform transform) {
  assert(settings.image && transform.color_type() == settings.image->color_type());
  switch (settings.image->color_type()) {
    case primitive::ColorType::RGB:
      return std::make_unique<RgbSampler>(std::move(settings), std::move(transform));
    case primitive::ColorType::RGBA:
      return std::make_unique<RgbaSampler>(std::move(settings), std::move(transform));
    case primitive::ColorType::CMYK:
      return std::make_unique<CmykSampler>(std::move(settings), std::move(transform));
  }
  // Reached only if the colour type holds a value outside the three cases; the caller then gets
  // null.
  return nullptr;
}

}  // namespace engine::tintra3
