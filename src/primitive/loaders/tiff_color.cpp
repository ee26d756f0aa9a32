/*
 * Judges from the tags of an open TIFF how its samples are to be read. request_rgb_from_jpeg_ycbcr
 * must have succeeded before the pixels are decoded, because tiff_color_type reports
 * JPEG-compressed YCbCr as RGB on the strength of that conversion. has_associated_alpha adds
 * whether the first extra sample is premultiplied alpha.
 */
#include "primitive/loaders/tiff_color.hpp"

#include <cstdint>
#include <optional>

namespace engine::primitive {

std::expected<void, LoadError> request_rgb_from_jpeg_ycbcr(TiffHandle& handle) {
  TIFF* tiff = handle.tiff.get();
  if (field_defaulted<std::uint16_t>(tiff, TIFFTAG_COMPRESSION) == COMPRESSION_JPEG &&
      field_defaulted<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC) == PHOTOMETRIC_YCBCR) {
    // This is a libtiff pseudo-tag: it sets up the codec and leaves the photometric tag at YCbCr,
    // which is why tiff_color_type still tests for that value.
    if (!TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
      return std::unexpected(handle.error("cannot convert JPEG YCbCr data to RGB"));
    }
  }
  return {};
}

std::expected<ColorType, LoadError> tiff_color_type(TiffHandle& handle) {
  TIFF* tiff = handle.tiff.get();
  std::uint16_t photometric = 0;
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) {
    return std::unexpected(handle.error("the image has no PhotometricInterpretation"));
  }
  const auto samples = field_defaulted<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL);
  const auto bits = field_defaulted<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE);
  const auto format = field_defaulted<std::uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT);
  const auto compression = field_defaulted<std::uint16_t>(tiff, TIFFTAG_COMPRESSION);

  // Colour layout first, bit depth second.
  std::optional<ColorType> type;
  if (photometric == PHOTOMETRIC_RGB && samples == 3) type = ColorType::RGB;
  if (photometric == PHOTOMETRIC_RGB && samples == 4) type = ColorType::RGBA;
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && samples == 3) {
    type = ColorType::RGB;  // converted by the JPEG codec
  }
  if (photometric == PHOTOMETRIC_SEPARATED && samples == 4 &&
      field_defaulted<std::uint16_t>(tiff, TIFFTAG_INKSET) == INKSET_CMYK) {
    type = ColorType::CMYK;
  }
  if (!type) return std::unexpected(LoadError::unsupported_color_type());
  // With this order, 16-bit RGB is refused for its bit depth, but 16-bit greyscale for its colour
  // type.
  if (bits != 8) return std::unexpected(LoadError::unsupported_bit_depth());
  // Eight-bit samples that are not unsigned bytes (signed or floating point) are not ours.
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
    return std::unexpected(LoadError::unsupported_color_type());
  }
  return *type;
}

bool has_associated_alpha(TiffHandle& handle) {
  std::uint16_t count = 0;
  const std::uint16_t* kinds = nullptr;
  // The order of the tests matters: `kinds` is read only once the tag is present and lists at
  // least one entry. The array belongs to libtiff and must not be freed here.
  return TIFFGetField(handle.tiff.get(), TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 &&
         kinds != nullptr && kinds[0] == EXTRASAMPLE_ASSOCALPHA;
}

}  // namespace engine::primitive
