// The first steps of a thumbnail: its size, the checks that it can be encoded and held in
// memory, and the resampled sRGB frame (red, green, blue, straight alpha; 4 bytes a pixel, rows
// top to bottom without padding).
//
// Pure functions of their arguments, run on the engine worker thread; each call creates and
// releases its own Little CMS contexts, so calls on different threads do not interfere. The
// resampling runs on threads of its own as well (see row_bands.hpp), all joined before it
// returns. The stop token may be requested from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <vector>

#include "lib/base/error.hpp"
#include "primitive/image_buffer.hpp"
#include "primitive/row_bands.hpp"

namespace engine::primitive {

struct ThumbnailSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const ThumbnailSize&) const = default;
};

// The longer side becomes thumbnail_width, the other keeps the aspect ratio: divided before it
// is multiplied, truncated, saturated to the unsigned 64-bit range (NaN gives 0).
ThumbnailSize thumbnail_size(std::uint64_t image_width, std::uint64_t image_height,
                             std::uint64_t thumbnail_width);

// Refuses, before anything is allocated, a side outside the encoder's range of 16 to 65,535
// pixels. The text names the side.
std::expected<void, EncodingError> check_thumbnail_size(ThumbnailSize size);

// Resamples `image` to `size` with cubic_tap and converts every pixel to sRGB with the stored
// profiles (sRGB for RGB and RGBA images, the stored CMYK profile for CMYK images). The alpha
// byte is 255 for RGB and CMYK images and the resampled alpha for RGBA images. `size` must have
// passed check_thumbnail_size. Errors: profileFallbackFailed, transformationCreationFailed.
// The rows are cut into `threads` bands computed at once; the bytes are the same for any number.
// Once `stop` is requested the frame is left unfinished at the next row and returned as it is:
// a caller that passes a token checks it before using the frame.
std::expected<std::vector<std::uint8_t>, IccError> resample_to_srgb(
    const ImageBuffer& image, ThumbnailSize size, std::stop_token stop = {},
    unsigned threads = row_band_count());

}  // namespace engine::primitive
