// SoftProof: turns the ink coverages of a preview pixel (cyan, magenta, yellow, black, each the
// share of print positions that carry a dot) into the sRGB colour the printed inks make, through
// a CMYK output profile: the stored eciCMYK profile, or one the caller gives for a job that used
// its own output profile. Relative colorimetric with black-point compensation, so the paper
// previews white and a neutral print previews neutral.
//
// Immutable after create(); its transform is made without Little CMS's one-pixel cache, so
// convert() may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "primitive/lcms_handles.hpp"

namespace zvcontainer {

class SoftProof {
 public:
  // `cmyk_profile` empty: the stored eciCMYK profile. Fails with a sentence when the bytes are
  // not an ICC profile of a CMYK device or Little CMS cannot make the transform.
  static std::expected<SoftProof, std::string> create(
      std::span<const std::uint8_t> cmyk_profile = {});

  // `coverage`: four values from 0 to 1 a pixel, in ink order; `rgb`: three bytes a pixel.
  void convert(std::span<const float> coverage, std::span<std::uint8_t> rgb) const;

 private:
  SoftProof(engine::primitive::LcmsContext context, engine::primitive::LcmsTransform transform)
      : context_(std::move(context)), transform_(std::move(transform)) {}

  engine::primitive::LcmsContext context_;
  engine::primitive::LcmsTransform transform_;
};

}  // namespace zvcontainer
