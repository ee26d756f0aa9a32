// ColorSampler: the Sampler for one source colour type. RgbSampler and RgbaSampler always
// convert the resampled pixel with the print transform, and RgbaSampler gives no ink where the
// resampled alpha is 0; CmykSampler converts only when `apply` is set and otherwise takes the
// resampled C, M, Y, K as the ink values.
//
// Immutable after construction; `ink_values` and `sample` run on any number of threads at once
// without locks or allocation (the transform has no cache, the image is read-only).
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "primitive/color_type.hpp"
#include "primitive/image_buffer.hpp"
#include "tintra3/operations/intensity/sampler.hpp"
#include "tintra3/operations/intensity/source_resampler.hpp"
#include "tintra3/print_transform.hpp"

namespace engine::tintra3 {

template <primitive::ColorType kType>
class ColorSampler final : public Sampler {
 public:
  static constexpr std::size_t kChannels = primitive::channel_count(kType);

  ColorSampler(SamplerSettings settings, PrintTransform transform)
      : Sampler(settings),
        factors_(intensity_factors(settings.intensities)),
        image_(std::move(settings.image)),
        resampler_(image_->data().data(), image_->width(), image_->height(), settings.x_scale,
                   settings.y_scale),
        transform_(std::move(transform)) {}

  InkValues ink_values(std::uint64_t row, std::uint64_t column) const override {
    const auto source = resampler_.resample(row, column);
    CmykaPixel cmyka{};
    if constexpr (kType == primitive::ColorType::CMYK) {
      cmyka = this->apply() ? convert_pixel(transform_, source)
                            : CmykaPixel{source[0], source[1], source[2], source[3], 0};
    } else {
      cmyka = convert_pixel(transform_, source);
      if constexpr (kType == primitive::ColorType::RGBA) {
        if (source[3] == 0) cmyka = CmykaPixel{};
      }
    }
    InkValues ink;
    for (std::size_t k = 0; k < 4; ++k) {
      ink[k] = clamp_to_byte(factors_[k] * static_cast<float>(cmyka[k]));
    }
    return ink;
  }

 private:
  // Intensity in percent, as a single-precision factor: intensity ÷ 100.
  static std::array<float, 4> intensity_factors(const std::array<std::int32_t, 4>& percent) {
    std::array<float, 4> factors;
    for (std::size_t k = 0; k < 4; ++k) factors[k] = static_cast<float>(percent[k]) / 100.0f;
    return factors;
  }

  // Destroyed bottom up: the transform (and its context) first, then the image reference, then
  // the settings the base holds.
  std::array<float, 4> factors_;
  primitive::SharedImage image_;
  SourceResampler<kChannels> resampler_;
  PrintTransform transform_;
};

using RgbSampler = ColorSampler<primitive::ColorType::RGB>;
using RgbaSampler = ColorSampler<primitive::ColorType::RGBA>;
using CmykSampler = ColorSampler<primitive::ColorType::CMYK>;

}  // namespace engine::tintra3
