/*
 * Turns an image path into decoded pixels plus the facts reported about them, in stages where the
 * first failure ends the job with its error. load_image checks the extension and opens the file,
 * load_opened_image picks the format and turns a failed allocation into an error of that format,
 * and load_with runs the decoder and gathers the results. Within load_with the size query and the
 * colour type come before the decoding, so their failures cost no pixel work. The JSON object is
 * built last, from the fields already filled in.
 */
#include "primitive/loaders/load_image.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "lib/base/print_constants.hpp"
#include "lib/base/saturating.hpp"
#include "primitive/loaders/image_loader.hpp"
#include "primitive/loaders/image_path.hpp"
#include "primitive/loaders/png_loader.hpp"
#include "primitive/loaders/tiff_loader.hpp"

namespace engine::primitive {
namespace {

LoadError decoding_error(ImageFormat format, std::string text) {
  return format == ImageFormat::Tiff ? LoadError::decoding_tiff(std::move(text))
                                     : LoadError::decoding_png(std::move(text));
}

// Consumes `file`: the loader chosen by `format` owns it from here on. Allocations in here may
// throw std::bad_alloc, which load_opened_image catches, so a new caller needs the same handler.
std::expected<LoadedImage, EngineError> load_with(std::string_view image_path, ImageFormat format,
                                                  ImageFile file, std::stop_token stop,
                                                  MemoryBudget memory) {
  const std::string path(image_path);
  DecodeLimits limits;
  // Only the memory budget is set; the other decoding limits keep their defaults.
  limits.memory = memory;
  // Every path with a format has a final component.
  const std::string file_name = lossy_utf8(final_component(image_path).value_or(""));

  std::unique_ptr<ImageLoader> loader;
  if (format == ImageFormat::Tiff) {
    auto tiff = TiffLoader::open(std::move(file), file_name, limits);
    if (!tiff) return std::unexpected(tiff.error());
    loader = std::move(*tiff);
  } else {
    auto png = PngLoader::open(std::move(file), limits);
    if (!png) return std::unexpected(png.error());
    loader = std::move(*png);
  }

  // By name, apart from the open decoder: a file removed since the opening is an Io error.
  const auto file_size = file_size_at(path);
  if (!file_size) return std::unexpected(file_size.error());

  LoadedImage loaded;
  loaded.file_name = file_name;
  loaded.file_size = *file_size;
  const ImageDimensions dimensions = loader->dimensions();
  loaded.width = dimensions.width;
  loaded.height = dimensions.height;
  // Asked before decode() so that an unsupported colour layout is refused without reading any
  // pixels.
  const auto color_type = loader->color_type();
  if (!color_type) return std::unexpected(color_type.error());
  loaded.color_type = std::string(display_text(*color_type));
  loaded.print_width = print_size_in_centimetres(loaded.width);
  loaded.print_height = print_size_in_centimetres(loaded.height);

  auto image = loader->decode(std::move(stop));
  if (!image) return std::unexpected(image.error());
  loaded.image = std::move(*image);
  loader.reset();  // closes the decoder and the file

  try {
    // The default nlohmann object keeps its keys sorted, so the order written here does not decide
    // the order in the output. Both the constructor and dump() can throw, hence one try block
    // around the two.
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

}  // namespace

std::uint64_t print_size_in_centimetres(std::uint64_t pixels) {
  return truncate_to_u64(
      std::round(static_cast<double>(pixels) / static_cast<double>(kImagePixelsPerInch) * 2.54));
}

std::expected<LoadedImage, EngineError> load_opened_image(std::string_view image_path,
                                                          ImageFile file, std::stop_token stop,
                                                          MemoryBudget memory) {
  // Looked up outside the try block because the handler below needs the format to choose between a
  // TIFF and a PNG error.
  const auto format = image_format_for(image_path);
  if (!format) return std::unexpected(LoadError::unsupported_file_extension());
  try {
    return load_with(image_path, *format, std::move(file), std::move(stop), memory);
  } catch (const std::bad_alloc&) {
    // The decoded buffer's size is checked before it is allocated; what remains are the
    // decoders' own working buffers.
    return std::unexpected(decoding_error(*format, "out of memory while decoding"));
  }
}

// Because of the order of the checks, a missing file with an unsupported extension reports the
// extension and not the failed opening. load_opened_image repeats the lookup, as it can also be
// called on its own.
std::expected<LoadedImage, EngineError> load_image(std::string_view image_path,
                                                   std::stop_token stop, MemoryBudget memory) {
  // The extension decides before the file is touched.
  if (!image_format_for(image_path)) {
    return std::unexpected(LoadError::unsupported_file_extension());
  }
  auto file = ImageFile::open(std::string(image_path));
  if (!file) return std::unexpected(file.error());
  return load_opened_image(image_path, std::move(*file), std::move(stop), memory);
}

}  // namespace engine::primitive
