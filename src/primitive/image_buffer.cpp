/*
 * Moves decoded bytes into an ImageBuffer and asserts that their count fits the dimensions.
 */
#include "primitive/image_buffer.hpp"

#include <cassert>

namespace engine::primitive {

ImageBuffer::ImageBuffer(ColorType color_type, std::uint64_t width, std::uint64_t height,
                         std::vector<std::uint8_t> data)
    : color_type_(color_type), width_(width), height_(height), data_(std::move(data)) {
  // Tests the member, since the parameter is already moved from.
  assert(data_.size() == width_ * height_ * channels());
}

}  // namespace engine::primitive
