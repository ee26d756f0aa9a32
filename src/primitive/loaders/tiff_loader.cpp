/*
 * Opens a TIFF file and decodes its first image into a shared buffer, refusing bad or oversized
 * claims before the costly steps. open() vets the raw directory entries, lets libtiff read the
 * directory and asks for the JPEG colour conversion, so a loader exists only once all three have
 * succeeded. decode() then goes from the header's claims to size, memory budget and file size
 * checks, allocates the pixels, and has read_strips_or_tiles fill them. Failures come back as
 * values, and a stop requested before the allocation gives a cancelled error.
 */
#include "primitive/loaders/tiff_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "primitive/loaders/decoded_bytes.hpp"
#include "primitive/loaders/tiff_color.hpp"
#include "primitive/loaders/tiff_directory.hpp"
#include "primitive/loaders/tiff_handle.hpp"
#include "primitive/loaders/tiff_strip_reader.hpp"

namespace engine::primitive {

std::expected<std::unique_ptr<TiffLoader>, LoadError> TiffLoader::open(ImageFile file,
                                                                       const std::string& name,
                                                                       DecodeLimits limits) {
  auto handle = std::make_unique<TiffHandle>(std::move(file));
  // Has to run before handle->open(), which is where libtiff reads the directory and allocates for
  // its values.
  if (auto refusal = oversized_directory_entry(handle->file.file().fd(), limits.directory_entry)) {
    return std::unexpected(LoadError::decoding_tiff(std::move(*refusal)));
  }
  // libtiff's own bound on any one allocation it makes: nothing it needs on our behalf is
  // larger than one strip or tile.
  if (auto opened = handle->open(name, limits.strip_or_tile); !opened) {
    return std::unexpected(opened.error());
  }
  if (auto converted = request_rgb_from_jpeg_ycbcr(*handle); !converted) {
    return std::unexpected(converted.error());
  }
  // Opening can succeed although libtiff reported errors on the way; left in place, such a message
  // would be given as the cause of a later, unrelated failure.
  handle->clear_errors();
  return std::unique_ptr<TiffLoader>(new TiffLoader(std::move(handle), limits));
}

TiffLoader::TiffLoader(std::unique_ptr<TiffHandle> handle, DecodeLimits limits)
    : handle_(std::move(handle)), limits_(limits) {}

// Defined here because the header only forward-declares TiffHandle, and unique_ptr needs the
// complete type to delete it.
TiffLoader::~TiffLoader() = default;

ImageDimensions TiffLoader::dimensions() const {
  TIFF* tiff = handle_->tiff.get();
  return {field_defaulted<std::uint32_t>(tiff, TIFFTAG_IMAGEWIDTH),
          field_defaulted<std::uint32_t>(tiff, TIFFTAG_IMAGELENGTH)};
}

std::expected<ColorType, LoadError> TiffLoader::color_type() { return tiff_color_type(*handle_); }

std::optional<std::string> TiffLoader::check_claim_fits_file(std::uint32_t width,
                                                             std::uint32_t height,
                                                             std::size_t channels) const {
  // The largest expansion of the compressions whose bound is known.
  std::uint64_t expansion = 0;
  switch (field_defaulted<std::uint16_t>(handle_->tiff.get(), TIFFTAG_COMPRESSION)) {
    case COMPRESSION_NONE:
      expansion = 1;
      break;
    case COMPRESSION_PACKBITS:
      expansion = 64;
      break;  // two bytes repeat one 128 times
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
      expansion = kZlibMaxExpansion;
      break;
    case COMPRESSION_LZW:
      // 4096 bytes from 9 bits, or 1.125 bytes, is a ratio of 3640.9, rounded up so that the bound
      // never refuses a valid file.
      expansion = 3641;
      break;  // a code of 9 bits or more: 4096 bytes
    default:
      return std::nullopt;
  }
  const std::optional<std::uint64_t> file_size = handle_->file.file().regular_size();
  // With no file size to compare against, the claim passes unchecked.
  if (!file_size) return std::nullopt;
  return check_data_fits_file(width, height, channels * 8, *file_size, expansion);
}

std::uint64_t TiffLoader::working_bytes() const {
  TIFF* tiff = handle_->tiff.get();
  const std::int64_t strile = TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
  // Negative sizes become 0 before the cast, which would otherwise turn them into huge values. The
  // cap applies before doubling: a strip of 3 MiB under a limit of 1 MiB counts as 2 MiB.
  return 2 * std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(strile, 0)),
                                     limits_.strip_or_tile);
}

std::expected<SharedImage, EngineError> TiffLoader::decode(std::stop_token stop) {
  const auto type = color_type();
  if (!type) return std::unexpected(type.error());
  const std::size_t channels = channel_count(*type);
  const auto [width, height] = dimensions();
  if (width == 0 || height == 0) {
    return std::unexpected(LoadError::decoding_tiff("the image has no pixels"));
  }
  if (auto refusal = check_decoded_size(width, height, channels, limits_.decoded_buffer)) {
    return std::unexpected(LoadError::decoding_tiff(std::move(*refusal)));
  }
  // The budget has to cover the strip or tile buffers as well as the image, so working_bytes() is
  // part of the peak.
  if (auto fits = limits_.memory.admit(decoding_peak(width, height, channels, working_bytes()));
      !fits) {
    return std::unexpected(fits.error());
  }
  if (auto refusal = check_claim_fits_file(width, height, channels)) {
    return std::unexpected(LoadError::decoding_tiff(std::move(*refusal)));
  }
  if (stop.stop_requested()) return std::unexpected(RuntimeError::cancelled());
  // Widening `width` first keeps the product in 64 bits: 70000 × 70000 × 4 is 19.6 billion, beyond
  // 32 bits.
  const std::uint64_t size = std::uint64_t{width} * height * channels;
  // The optional lets the buffer be constructed inside the try block, where a failed allocation
  // becomes a load error, and still be used after it.
  std::optional<DecodedBytes> bytes;
  try {
    bytes.emplace(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(LoadError::decoding_tiff(
        fmt::format("cannot allocate {} bytes for the decoded image", size)));
  }
  // Only RGBA pixels are ever marked as associated, as the reader's alpha step works on
  // four-channel pixels.
  const TiffTarget target{width, height, channels,
                          *type == ColorType::RGBA && has_associated_alpha(*handle_)};
  if (auto read = read_strips_or_tiles(*handle_, limits_, target, stop, *bytes); !read) {
    return std::unexpected(read.error());
  }
  return std::make_shared<const ImageBuffer>(*type, width, height, std::move(*bytes).take());
}

}  // namespace engine::primitive
