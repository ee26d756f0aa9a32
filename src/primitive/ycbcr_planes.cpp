/*
 * Splits an RGBA frame into full-size Y, Cb, Cr and alpha planes and finds out whether alpha is
 * used. Row bands convert pixels through ycbcr_from_rgb and write to separate index ranges of the
 * shared planes, so only the alpha flag needs to be atomic.
 */
#include "primitive/ycbcr_planes.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "primitive/row_bands.hpp"

namespace engine::primitive {
namespace {

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

}  // namespace

// The luma weights add up to 1, so a grey has no colour difference: white gives 235, 128, 128 and
// black 16, 128, 128. Pure blue reaches the top of the Cb range, 240.
std::array<std::uint8_t, 3> ycbcr_from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const float red = r;
  const float green = g;
  const float blue = b;
  const float luma = (green * 0.7152f + red * 0.2126f) + blue * 0.0722f;
  // 0.5 / (1 - 0.0722) and 0.5 / (1 - 0.2126) in single precision.
  const float cb = (blue - luma) * 0.53890926f;
  const float cr = (red - luma) * 0.63500124f;
  return {to_byte(luma * 219.0f / 255.0f + 16.0f), to_byte((cb + 128.0f) * 224.0f / 255.0f + 16.0f),
          to_byte((cr + 128.0f) * 224.0f / 255.0f + 16.0f)};
}

YCbCrPlanes to_ycbcr_planes(std::span<const std::uint8_t> frame, std::uint64_t width,
                            std::uint64_t height, std::stop_token stop, unsigned threads) {
  const std::size_t pixels = static_cast<std::size_t>(width * height);
  YCbCrPlanes planes{width,
                     height,
                     std::vector<std::uint8_t>(pixels),
                     std::vector<std::uint8_t>(pixels),
                     std::vector<std::uint8_t>(pixels),
                     std::vector<std::uint8_t>(pixels),
                     false};
  const std::size_t row = static_cast<std::size_t>(width);
  // Each band notes its own alpha use and tells it once it has ended.
  std::atomic<bool> alpha_used = false;
  for_row_bands(height, threads, [&](std::uint64_t begin, std::uint64_t end) {
    bool used = false;
    for (std::size_t start = begin * row; start < end * row && !stop.stop_requested();
         start += row) {
      for (std::size_t i = start; i < start + row; ++i) {
        const std::uint8_t* rgba = frame.data() + i * 4;
        const auto ycbcr = ycbcr_from_rgb(rgba[0], rgba[1], rgba[2]);
        planes.y[i] = ycbcr[0];
        planes.cb[i] = ycbcr[1];
        planes.cr[i] = ycbcr[2];
        planes.alpha[i] = rgba[3];
        // A single pixel with alpha 254 is enough to make the alpha plane count as used.
        used |= rgba[3] != 255;
      }
    }
    // Only true is ever stored, so an opaque band cannot undo what another band found. The bands
    // have been joined by the time the flag is read below.
    if (used) alpha_used = true;
  });
  planes.alpha_used = alpha_used;
  return planes;
}

}  // namespace engine::primitive
