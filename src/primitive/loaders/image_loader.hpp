// ImageLoader: an opened image file whose header has been read, ready to report its colour
// type and size and to decode its first image once.
//
// Implementations (TiffLoader, PngLoader) own their decoder and file and release both when
// destroyed. One thread at a time; decode() is called at most once. Its stop token may be
// requested from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>

#include "lib/base/error.hpp"
#include "primitive/color_type.hpp"
#include "primitive/image_buffer.hpp"

namespace engine::primitive {

struct ImageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class ImageLoader {
 public:
  virtual ~ImageLoader() = default;

  // The colour type of the decoded image, or why the image is refused.
  virtual std::expected<ColorType, LoadError> color_type() = 0;
  // Width and height as the file's header gives them.
  virtual ImageDimensions dimensions() const = 0;
  // Reads all pixel data into a new, immutable buffer: a LoadError when the data cannot be
  // decoded, or RuntimeError Cancelled once `stop` is requested, seen before the buffer is
  // allocated and then before every strip, tile or row.
  virtual std::expected<SharedImage, EngineError> decode(std::stop_token stop) = 0;
};

}  // namespace engine::primitive
