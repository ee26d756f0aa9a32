/*
 * Works out a thumbnail's size, tests it against the encoder's limits and resamples the image into
 * an sRGB frame of that size. The three steps run in this order, because resample_to_srgb divides
 * by the sides and allocates from them without testing them. It prepares one colour transform, a
 * byte-to-float table and the column taps, which the row bands then share for reading, while a
 * band writes only its own rows of the frame.
 */
#include "primitive/thumbnail_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/base/saturating.hpp"
#include "primitive/av1_encoder.hpp"
#include "primitive/cubic_tap.hpp"
#include "primitive/lcms_handles.hpp"
#include "primitive/row_bands.hpp"
#include "primitive/stored_profiles.hpp"

namespace engine::primitive {
namespace {

constexpr std::uint64_t kMinSide = 16;

}  // namespace

// For a 6000 × 4000 image and a thumbnail_width of 512, the height is 4000 * (512 / 6000) = 341.3,
// truncated to 341. Square images take the second return with the tall ones. A very flat image can
// end below the encoder's minimum: 6000 × 100 gives a height of 8, which check_thumbnail_size then
// refuses.
ThumbnailSize thumbnail_size(std::uint64_t image_width, std::uint64_t image_height,
                             std::uint64_t thumbnail_width) {
  const double w = static_cast<double>(image_width);
  const double h = static_cast<double>(image_height);
  const double n = static_cast<double>(thumbnail_width);
  if (h < w) return {thumbnail_width, truncate_to_u64(h * (n / w))};
  return {truncate_to_u64(w * (n / h)), thumbnail_width};
}

std::expected<void, EncodingError> check_thumbnail_size(ThumbnailSize size) {
  // Both limits are themselves allowed. The width is tested first, so it is the side named when
  // both are out of range.
  for (auto [side, value] : {std::pair{"width", size.width}, std::pair{"height", size.height}}) {
    if (value < kMinSide || value > kAv1MaxSide) {
      return std::unexpected(EncodingError{
          fmt::format("thumbnail {} of {} pixels is outside the encoder's range of {} to {} pixels",
                      side, value, kMinSide, kAv1MaxSide)});
    }
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, IccError> resample_to_srgb(const ImageBuffer& image,
                                                                    ThumbnailSize size,
                                                                    std::stop_token stop,
                                                                    unsigned threads) {
  const ColorType type = image.color_type();

  // Colour set-up: the profiles are opened in one context, the transform lives in another.
  LcmsContext profile_context = create_lcms_context();
  if (!profile_context) return std::unexpected(IccError::profile_fallback_failed());
  LcmsProfile input = open_profile_from_memory(
      profile_context.get(), type == ColorType::CMYK ? cmyk_profile() : srgb_profile());
  if (!input) return std::unexpected(IccError::profile_fallback_failed());
  LcmsProfile output = open_profile_from_memory(profile_context.get(), srgb_profile());
  if (!output) return std::unexpected(IccError::profile_fallback_failed());

  const cmsUInt32Number input_format = type == ColorType::RGB    ? TYPE_RGB_8
                                       : type == ColorType::RGBA ? TYPE_RGBA_8
                                                                 : TYPE_CMYK_8;
  LcmsContext transform_context = create_lcms_context();
  // A missing context leaves the transform null, so one test below reports both failures. Passed
  // on to Little CMS, a null context would mean the library's global one.
  LcmsTransform transform(transform_context
                              ? cmsCreateTransformTHR(transform_context.get(), input.get(),
                                                      input_format, output.get(), TYPE_RGBA_8,
                                                      kTransformIntent, kTransformFlags)
                              : nullptr);
  // The finished transform no longer needs the profiles. They are closed before the context they
  // were opened in.
  output.reset();
  input.reset();
  profile_context.reset();
  if (!transform) {
    return std::unexpected(
        IccError::transformation_creation_failed(std::string(kTransformCreationFailedText)));
  }

  const std::uint64_t width = size.width;
  const std::uint64_t height = size.height;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(width * height * 4));

  const std::size_t channels = image.channels();
  // Source rows are taken as packed, with no padding between them.
  const std::size_t row_stride = static_cast<std::size_t>(image.width()) * channels;
  const std::uint8_t* source = image.data().data();
  // Source pixels per thumbnail pixel. The axes differ slightly because one side was truncated:
  // 6000 / 512 is 11.719, but 4000 / 341 is 11.730.
  const double scale_x = static_cast<double>(image.width()) / static_cast<double>(width);
  const double scale_y = static_cast<double>(image.height()) / static_cast<double>(height);

  // byte / 255 in single precision, looked up instead of divided per tap (same values).
  std::array<float, 256> unit{};
  for (int i = 0; i < 256; ++i) unit[i] = static_cast<float>(i) / 255.0f;
  // Column taps depend only on x: computed once instead of once per row.
  std::vector<TapAxis> columns(static_cast<std::size_t>(width));
  for (std::uint64_t x = 0; x < width; ++x) columns[x] = tap_axis(x, scale_x, image.width());

  // Every row is computed alone from the source, so bands of rows run at once; the transform
  // keeps no cache (kTransformFlags), which makes it safe to share between them.
  for_row_bands(height, threads, [&](std::uint64_t begin, std::uint64_t end) {
    // Rows skipped after a stop keep the zeros the vector was created with.
    for (std::uint64_t y = begin; y < end && !stop.stop_requested(); ++y) {
      const TapAxis row = tap_axis(y, scale_y, image.height());
      const std::uint8_t* rows[4];
      for (int k = 0; k < 4; ++k) rows[k] = source + row.index[k] * row_stride;
      for (std::uint64_t x = 0; x < width; ++x) {
        const TapAxis& column = columns[x];
        std::array<std::uint8_t, 4> pixel{};
        // A channel value comes from 16 source bytes: four rows are combined within each of four
        // columns, then the four results across. This happens in the image's own colour space, so
        // CMYK is interpolated as ink values and converted afterwards, one pixel at a time.
        for (std::size_t c = 0; c < channels; ++c) {
          float across[4];
          for (int j = 0; j < 4; ++j) {
            const std::size_t at = column.index[j] * channels + c;
            across[j] = cubic_tap(unit[rows[0][at]], unit[rows[1][at]], unit[rows[2][at]],
                                  unit[rows[3][at]], row.t, row.half_t);
          }
          const float value =
              cubic_tap(across[0], across[1], across[2], across[3], column.t, column.half_t) *
              255.0f;
          // The clamp must come before the cast, since converting an out-of-range float to a byte
          // is undefined. The cast drops the fraction: 200.9 becomes 200.
          pixel[c] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
        }
        std::array<std::uint8_t, 4> srgb{};
        cmsDoTransform(transform.get(), pixel.data(), srgb.data(), 1);
        // Alpha bypasses the colour conversion: the resampled byte is stored as it is.
        srgb[3] = type == ColorType::RGBA ? pixel[3] : 255;
        std::memcpy(frame.data() + (y * width + x) * 4, srgb.data(), 4);
      }
    }
  });
  // The transform is deleted here, then its context.
  return frame;
}

}  // namespace engine::primitive
