// The colour mapping of TIFF images: which photometric interpretations, sample counts and
// sample formats become which ColorType, and the JPEG codec's own YCbCr-to-RGB conversion that
// the mapping relies on.
//
// Functions of one open TiffHandle; one thread at a time, as the handle.
#pragma once

#include <expected>

#include "lib/base/error.hpp"
#include "primitive/color_type.hpp"
#include "primitive/loaders/tiff_handle.hpp"

namespace engine::primitive {

// Asks the JPEG codec to hand out the samples of a JPEG-compressed YCbCr image as RGB; other
// images are left as they are. Called once, right after the handle is opened.
std::expected<void, LoadError> request_rgb_from_jpeg_ycbcr(TiffHandle& handle);

// The colour type of the first image: RGB (including JPEG-compressed YCbCr, converted by the
// codec), RGBA, or CMYK (separated with the CMYK ink set), with 8-bit unsigned samples. The
// colour layout is checked first, the bit depth second.
std::expected<ColorType, LoadError> tiff_color_type(TiffHandle& handle);

// Whether the first extra sample is associated alpha (colours premultiplied by it), as the
// ExtraSamples field says. Unassociated and unspecified extra samples are taken as straight
// alpha, which is what the decoded image holds.
bool has_associated_alpha(TiffHandle& handle);

}  // namespace engine::primitive
