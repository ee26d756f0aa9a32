#include "primitive/loaders/load_image.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "primitive/loaders/image_file.hpp"
#include "primitive/loaders/image_loader.hpp"
#include "primitive/loaders/image_path.hpp"

namespace engine::primitive {
namespace {

std::expected<std::unique_ptr<ImageLoader>, LoadError> open_loader(ImageFormat format,
                                                                   ImageFile /*file*/) {
  // Decoders are being wired in; until then every file is refused by its format's decoder.
  if (format == ImageFormat::Tiff) return std::unexpected(LoadError::decoding_tiff("no decoder"));
  return std::unexpected(LoadError::decoding_png("no decoder"));
}

}  // namespace

std::uint64_t print_size(std::uint64_t pixels) {
  const double centimetres = std::round(static_cast<double>(pixels) / 370.0 * 2.54);
  // 2^64 as a double; every double at or above it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  if (!(centimetres >= 0.0)) return 0;
  if (centimetres >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(centimetres);
}

std::expected<LoadedImage, EngineError> load_image(std::string_view image_path) {
  const auto format = image_format_for(image_path);
  if (!format) return std::unexpected(LoadError::unsupported_file_extension());
  const std::string path(image_path);

  auto file = ImageFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto loader = open_loader(*format, std::move(*file));
  if (!loader) return std::unexpected(loader.error());

  auto file_size = file_size_at(path);
  if (!file_size) return std::unexpected(file_size.error());

  LoadedImage loaded;
  loaded.file_name = lossy_utf8(final_component(image_path).value_or(std::string_view{}));
  loaded.file_size = *file_size;
  const ImageDimensions dimensions = (*loader)->dimensions();
  loaded.width = dimensions.width;
  loaded.height = dimensions.height;
  const auto color_type = (*loader)->color_type();
  if (!color_type) return std::unexpected(color_type.error());
  loaded.color_type = std::string(display_text(*color_type));
  loaded.print_width = print_size(loaded.width);
  loaded.print_height = print_size(loaded.height);

  auto image = (*loader)->decode();
  if (!image) return std::unexpected(image.error());
  loaded.image = std::move(*image);
  loader->reset();

  try {
    loaded.info = nlohmann::json{{"color_type", loaded.color_type},
                                 {"file_name", loaded.file_name},
                                 {"file_size", loaded.file_size},
                                 {"height", loaded.height},
                                 {"print_height", loaded.print_height},
                                 {"print_width", loaded.print_width},
                                 {"width", loaded.width}};
    // Serialising once here turns any text the serializer would refuse into this job's error.
    (void)loaded.info.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(RuntimeError::json_serialization_failed(error.what()));
  }
  return loaded;
}

}  // namespace engine::primitive
