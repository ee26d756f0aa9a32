#include "primitive/thumbnail.hpp"

#include <fmt/format.h>

#include <new>
#include <optional>

#include "primitive/av1_encoder.hpp"
#include "primitive/avif_writer.hpp"
#include "primitive/thumbnail_frame.hpp"
#include "primitive/ycbcr_planes.hpp"

namespace engine::primitive {

std::expected<std::vector<std::uint8_t>, ThumbnailError> make_thumbnail(
    const SharedImage& image, std::uint64_t thumbnail_width) {
  if (!image) return std::unexpected(EncodingError{"no image to make a thumbnail of"});
  const ThumbnailSize size = thumbnail_size(image->width(), image->height(), thumbnail_width);
  // Refused before anything is allocated: the encoder's range, and what memory can hold.
  if (auto fits = check_thumbnail_size(size); !fits) return std::unexpected(fits.error());

  try {
    std::optional<YCbCrPlanes> planes;
    {
      auto frame = resample_to_srgb(*image, size);
      if (!frame) return std::unexpected(frame.error());
      planes = to_ycbcr_planes(*frame, size.width, size.height);
    }
    auto color = encode_color_av1(*planes);
    if (!color) return std::unexpected(color.error());
    std::optional<Av1Image> alpha;
    if (planes->alpha_used) {
      auto encoded = encode_alpha_av1(*planes);
      if (!encoded) return std::unexpected(encoded.error());
      alpha = std::move(*encoded);
    }
    planes.reset();
    return write_avif(*color, alpha ? &*alpha : nullptr, static_cast<std::uint32_t>(size.width),
                      static_cast<std::uint32_t>(size.height), 8);
  } catch (const std::bad_alloc&) {
    return std::unexpected(EncodingError{fmt::format(
        "not enough memory for a thumbnail of {} × {} pixels", size.width, size.height)});
  }
}

}  // namespace engine::primitive
