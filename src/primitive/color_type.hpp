// ColorType: the channel layout of an ImageBuffer.
#pragma once

#include <cstddef>
#include <string_view>

namespace engine::primitive {

enum class ColorType { RGB, RGBA, CMYK };

constexpr std::size_t channel_count(ColorType type) { return type == ColorType::RGB ? 3 : 4; }

// "RGB", "RGBA" or "CMYK": the text the image-loaded event reports.
constexpr std::string_view display_text(ColorType type) {
  switch (type) {
    case ColorType::RGB:
      return "RGB";
    case ColorType::RGBA:
      return "RGBA";
    case ColorType::CMYK:
      return "CMYK";
  }
  return "";
}

}  // namespace engine::primitive
