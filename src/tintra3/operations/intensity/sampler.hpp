// Sampler: answers, for one print position, which of the four inks fire a dot there. It
// resamples the source image at the position, converts the result to printer CMYK with the
// job's colour transform, scales each ink by its intensity and screens the four ink values.
//
// One implementation per source colour type (RGB, RGBA, CMYK; see color_sampler.hpp), built by
// make_sampler during the device set-up. All state is fixed at construction: `sample` and
// `ink_values` only read it, take no lock and allocate nothing, so any number of threads call
// them on one sampler at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "primitive/image_buffer.hpp"
#include "tintra3/operations/intensity/screen.hpp"
#include "tintra3/print_transform.hpp"

namespace engine::tintra3 {

struct SamplerSettings {
  primitive::SharedImage image;  // not empty, at least 1 × 1 pixels
  double x_scale = 0;            // source columns per print column
  double y_scale = 0;            // source rows per print row
  bool apply = false;            // convert CMYK sources (RGB and RGBA are always converted)
  std::array<std::int32_t, 4> intensities{};  // percent per ink, ink order
  std::uint8_t no_filter = 0;                 // screening mode
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // The dot byte for print position (row, column): bit k is set when ink k fires (cyan 0,
  // magenta 1, yellow 2, black 3); bits 4 to 7 are 0.
  std::uint8_t sample(std::uint64_t row, std::uint64_t column) const {
    return screen(row, column, ink_values(row, column), no_filter_);
  }

  // The four ink values at (row, column) after colour conversion and intensity, before
  // screening.
  virtual InkValues ink_values(std::uint64_t row, std::uint64_t column) const = 0;

  double x_scale() const { return x_scale_; }
  double y_scale() const { return y_scale_; }
  bool apply() const { return apply_; }
  const std::array<std::int32_t, 4>& intensities() const { return intensities_; }
  std::uint8_t no_filter() const { return no_filter_; }

 protected:
  explicit Sampler(const SamplerSettings& settings)
      : intensities_(settings.intensities),
        x_scale_(settings.x_scale),
        y_scale_(settings.y_scale),
        apply_(settings.apply),
        no_filter_(settings.no_filter) {}

 private:
  std::array<std::int32_t, 4> intensities_;
  double x_scale_;
  double y_scale_;
  bool apply_;
  std::uint8_t no_filter_;
};

// The sampler for the image's colour type. `transform` must convert from that colour type.
std::unique_ptr<const Sampler> make_sampler(SamplerSettings settings, PrintTransform transform);

}  // namespace engine::tintra3
