// ImageBuffer: a fully decoded image, 8 bits per channel, channels interleaved, rows top to
// bottom without padding.
//
// Created once by a loader and immutable afterwards; holders share it as
// std::shared_ptr<const ImageBuffer>, so any number of threads may read it at once.
// Channel c of pixel (x, y) lies at pixel_offset(x, y) + c. Readers clamp their own coordinates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "primitive/color_type.hpp"

namespace engine::primitive {

class ImageBuffer {
 public:
  // `data` must hold exactly width × height × channel_count(color_type) bytes.
  ImageBuffer(ColorType color_type, std::uint64_t width, std::uint64_t height,
              std::vector<std::uint8_t> data);

  ColorType color_type() const { return color_type_; }
  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }
  std::size_t channels() const { return channel_count(color_type_); }
  std::span<const std::uint8_t> data() const { return data_; }
  std::size_t pixel_offset(std::uint64_t x, std::uint64_t y) const {
    return static_cast<std::size_t>((y * width_ + x) * channels());
  }

 private:
  ColorType color_type_;
  std::uint64_t width_;
  std::uint64_t height_;
  std::vector<std::uint8_t> data_;
};

using SharedImage = std::shared_ptr<const ImageBuffer>;

}  // namespace engine::primitive
