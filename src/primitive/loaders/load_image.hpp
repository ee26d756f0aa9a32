// load_image: turns a TIFF or PNG path into a LoadedImage, the image the engine worker keeps
// between calls together with the facts that the image-loaded event reports.
//
// Called on the engine worker thread only; every failure is returned as an EngineError. The
// stop token may be requested from any thread: loading then ends at the next strip, tile or
// row with RuntimeError Cancelled.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/memory_budget.hpp"
#include "primitive/image_buffer.hpp"
#include "primitive/loaders/image_file.hpp"

namespace engine::primitive {

struct LoadedImage {
  SharedImage image;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t print_width = 0;
  std::uint64_t print_height = 0;
  std::string color_type;
  // The image information object of the image-loaded event (members in byte order).
  nlohmann::json info;
};

// Reads the TIFF or PNG file at `image_path` (format chosen by the extension alone), until
// `stop` is requested. A decoding whose peak does not fit in `memory` beside what it holds is
// refused with MemoryBudgetExceeded before the image is allocated.
std::expected<LoadedImage, EngineError> load_image(std::string_view image_path,
                                                   std::stop_token stop = {},
                                                   MemoryBudget memory = {});

// load_image after its file has been opened: `file` is `image_path` opened for reading, and
// the extension of `image_path` must name a format. Tests use it to change the file between
// the opening and the size query.
std::expected<LoadedImage, EngineError> load_opened_image(std::string_view image_path,
                                                          ImageFile file, std::stop_token stop = {},
                                                          MemoryBudget memory = {});

// The size on paper in centimetres of `pixels` at 370 pixels per inch: pixels / 370 × 2.54 in
// double precision, rounded half away from zero, saturated to the unsigned 64-bit range.
std::uint64_t print_size_in_centimetres(std::uint64_t pixels);

}  // namespace engine::primitive
