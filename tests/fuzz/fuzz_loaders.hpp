// Runs one input through a loader the way load_image does (open, dimensions, colour type,
// decode) and checks what comes back. Shared by the fuzz targets and by the test that replays
// their kept inputs in the normal build.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>

#include "primitive/loaders/decode_limits.hpp"
#include "primitive/loaders/image_file.hpp"
#include "primitive/loaders/png_loader.hpp"
#include "primitive/loaders/tiff_loader.hpp"

namespace engine::primitive::fuzz {

enum class Format { Tiff, Png };

// Smaller than the daemon's limits, so that a run on a shared machine never takes more than a
// few hundred megabytes; every check still runs.
inline DecodeLimits fuzz_limits() {
  DecodeLimits limits;
  limits.decoded_buffer = 64ull << 20;
  limits.directory_entry = 1ull << 20;
  limits.strip_or_tile = 16ull << 20;
  limits.memory = MemoryBudget{256ull << 20, 0};
  return limits;
}

// The input as an open file without touching the file system.
inline ImageFile memory_file(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return ImageFile(UniqueFd(fd));
}

// The result of one input: an image, or the error it ended with.
inline std::expected<SharedImage, EngineError> exercise_loader(Format format,
                                                               const std::uint8_t* data,
                                                               std::size_t size) {
  ImageFile file = memory_file(data, size);
  std::unique_ptr<ImageLoader> loader;
  if (format == Format::Tiff) {
    auto tiff = TiffLoader::open(std::move(file), "fuzz.tif", fuzz_limits());
    if (!tiff) return std::unexpected(tiff.error());
    loader = std::move(*tiff);
  } else {
    auto png = PngLoader::open(std::move(file), fuzz_limits());
    if (!png) return std::unexpected(png.error());
    loader = std::move(*png);
  }
  const ImageDimensions dimensions = loader->dimensions();
  const auto type = loader->color_type();
  if (!type) return std::unexpected(type.error());
  auto image = loader->decode({});
  if (!image) return image;
  // A decoded image agrees with what the loader reported before decoding.
  const ImageBuffer& buffer = **image;
  if (buffer.color_type() != *type || buffer.width() != dimensions.width ||
      buffer.height() != dimensions.height ||
      buffer.data().size() != buffer.width() * buffer.height() * buffer.channels()) {
    std::abort();
  }
  return image;
}

}  // namespace engine::primitive::fuzz
