#include "primitive/thumbnail.hpp"

#include <fmt/format.h>

#include <new>

#include "primitive/avif_writer.hpp"
#include "primitive/thumbnail_encode.hpp"
#include "primitive/thumbnail_frame.hpp"
#include "primitive/ycbcr_planes.hpp"

namespace engine::primitive {
namespace {

EngineError failure(ThumbnailError error) { return EngineError(std::move(error)); }

}  // namespace

std::expected<std::vector<std::uint8_t>, EngineError> make_thumbnail(const SharedImage& image,
                                                                     std::uint64_t thumbnail_width,
                                                                     std::stop_token stop,
                                                                     MemoryBudget memory) {
  const auto cancelled = [] { return std::unexpected(EngineError(RuntimeError::cancelled())); };
  if (stop.stop_requested()) return cancelled();
  if (!image) return std::unexpected(failure(EncodingError{"no image to make a thumbnail of"}));
  const ThumbnailSize size = thumbnail_size(image->width(), image->height(), thumbnail_width);
  // Refused before anything is allocated: the encoder's range, and the memory budget.
  if (auto fits = check_thumbnail_size(size); !fits) return std::unexpected(failure(fits.error()));
  if (auto fits = memory.admit(thumbnail_peak_bytes(size, image->color_type() == ColorType::RGBA));
      !fits) {
    return std::unexpected(EngineError(fits.error()));
  }

  try {
    YCbCrPlanes planes;
    {
      auto frame = resample_to_srgb(*image, size, stop);
      if (!frame) return std::unexpected(failure(frame.error()));
      // A stopped step leaves its frame or planes unfinished.
      if (stop.stop_requested()) return cancelled();
      planes = to_ycbcr_planes(*frame, size.width, size.height, stop);
      if (stop.stop_requested()) return cancelled();
    }
    // The planes move to the encoder process's input and are freed as soon as they are there.
    auto pictures = encode_thumbnail_pictures(std::move(planes), stop);
    if (!pictures) return std::unexpected(std::move(pictures.error()));
    return write_avif(pictures->color, pictures->alpha ? &*pictures->alpha : nullptr,
                      static_cast<std::uint32_t>(size.width),
                      static_cast<std::uint32_t>(size.height), 8);
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(EncodingError{fmt::format(
        "not enough memory for a thumbnail of {} × {} pixels", size.width, size.height)}));
  }
}

std::uint64_t thumbnail_peak_bytes(ThumbnailSize size, bool alpha) {
  // The frame (4 bytes a pixel), the planes made from it (4), and the planes written to the
  // encoder (4) while the encoder holds its own; sides of at most 65,535 cannot overflow.
  constexpr std::uint64_t kStepsBytesPerPixel = 4 + 4 + 4;
  return size.width * size.height * kStepsBytesPerPixel +
         encode_memory_bytes(size.width, size.height, alpha);
}

}  // namespace engine::primitive
