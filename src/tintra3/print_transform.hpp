// PrintTransform: the colour transform of one print job, from the source profile (the image's
// colour space) to the device profile (the printer's CMYK), and the functions that build it.
//
// create_print_transform and load_profile run on the engine worker thread. A PrintTransform is
// immutable once created: convert_pixel may be called on one shared transform from any number
// of threads at once, without locks and without allocating, because the transform is made
// without Little CMS's one-pixel cache. It owns its Little CMS context and deletes the
// transform before the context.
#pragma once

#include <lcms2.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "lib/base/error.hpp"
#include "primitive/color_type.hpp"
#include "primitive/lcms_handles.hpp"

namespace engine::tintra3 {

// C, M, Y, K (255 = full ink) and one extra byte, which is always 0.
using CmykaPixel = std::array<std::uint8_t, 5>;

class PrintTransform {
 public:
  PrintTransform(PrintTransform&&) noexcept = default;
  PrintTransform& operator=(PrintTransform&&) noexcept = default;

  // The colour type of the image the transform converts from: RGB (3 bytes a pixel), RGBA or
  // CMYK (4 bytes a pixel).
  primitive::ColorType color_type() const { return color_type_; }
  // The colour type and the bytes of both profiles: two transforms with the same identity
  // convert every colour to the same bytes (the intent and flags are always the same).
  const std::string& identity() const { return identity_; }

 private:
  friend std::expected<PrintTransform, IccError> create_print_transform(primitive::ColorType, bool,
                                                                        const std::string&,
                                                                        const std::string&);
  friend CmykaPixel convert_pixel(const PrintTransform&, std::span<const std::uint8_t>);
  friend void convert_pixels(const PrintTransform&, const std::uint8_t*, std::uint8_t*,
                             std::size_t);

  PrintTransform(primitive::ColorType color_type, primitive::LcmsContext context,
                 primitive::LcmsTransform transform, std::string identity)
      : color_type_(color_type),
        context_(std::move(context)),
        transform_(std::move(transform)),
        identity_(std::move(identity)) {}

  primitive::ColorType color_type_;
  primitive::LcmsContext context_;
  primitive::LcmsTransform transform_;  // declared after context_, so deleted before it
  std::string identity_;
};

// Opens the profile of one role in `context`. With icc_transformation the file at `path` is read
// whole and opened (the path is used as given; an empty path fails like any missing file);
// otherwise the stored profile for the role and colour type is opened: the device role always gets
// the stored CMYK profile, the source role the stored sRGB profile for RGB and RGBA images and the
// stored CMYK profile for CMYK images.
// Errors: profileLoadFailed with the role and the operating system's text when the file cannot
// be opened or read, or "other os error" when Little CMS refuses its bytes; profileFallbackFailed
// when a stored profile cannot be opened.
std::expected<primitive::LcmsProfile, IccError> load_profile(bool icc_transformation,
                                                             const std::string& path,
                                                             primitive::ColorType color_type,
                                                             ProfileRole role, cmsContext context);
// The same, appending the bytes the profile was opened from to `identity` when given.
std::expected<primitive::LcmsProfile, IccError> load_profile(bool icc_transformation,
                                                             const std::string& path,
                                                             primitive::ColorType color_type,
                                                             ProfileRole role, cmsContext context,
                                                             std::string* identity);

// Builds the job's transform: loads the source profile, then the device profile, checks the
// device profile is CMYK (invalidOutputColorSpace "CMYK") and then that the source profile fits
// the image (invalidInputColorSpace "RGB" or "CMYK"), and creates the perceptual transform to
// C, M, Y, K plus one extra byte. Everything opened so far is released before an error returns.
std::expected<PrintTransform, IccError> create_print_transform(primitive::ColorType color_type,
                                                               bool icc_transformation,
                                                               const std::string& input_profile,
                                                               const std::string& output_profile);

// Converts one source pixel: `source` holds channel_count(transform.color_type()) bytes.
CmykaPixel convert_pixel(const PrintTransform& transform, std::span<const std::uint8_t> source);

// Converts `count` source pixels, packed, into `count` five-byte C, M, Y, K, extra pixels in one
// Little CMS call. The transform has no cache, so each pixel converts to exactly the bytes that
// convert_pixel gives it; the extra bytes of `out` are left as they were.
void convert_pixels(const PrintTransform& transform, const std::uint8_t* source, std::uint8_t* out,
                    std::size_t count);

}  // namespace engine::tintra3
