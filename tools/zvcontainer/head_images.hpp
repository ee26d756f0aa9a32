// HeadImages: a push reader of one head file restored from a container — 1-bit BMP images of
// 512 × height pixels, one per swath, back to back — that checks every image header against
// the job's height and every row's padding, and hands each row's 128 nozzle bits to a visitor.
//
// Fed in pieces of any size, in order; not thread-safe (one reader per head file).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/print_constants.hpp"
#include "velmora/bitmap.hpp"
#include "zvcontainer/read_error.hpp"

namespace zvcontainer {

// Head files in ink order: bit k of a dot byte (cyan, magenta, yellow, black) goes to head k.
inline constexpr std::array<std::string_view, engine::kInkCount> kHeadFileOfInk = {
    "H1.bmp", "H2.bmp", "H0.bmp", "H3.bmp"};

class HeadImages {
 public:
  static constexpr std::uint64_t kHeaderSize = 62;
  // The width the bitmap writer gives every image, in pixels.
  static constexpr std::uint32_t kWidth = engine::velmora::Bitmap::kWidth;
  static constexpr std::uint64_t kRowBytes = kWidth / 8;  // one bit per pixel
  static constexpr std::size_t kNozzleBytes = 16;         // pixels 0 to 127: the head's nozzles
  // The tallest image the bitmap writer makes; its sizes fit the header's 32-bit fields.
  static constexpr std::uint64_t kMaxHeight = engine::velmora::Bitmap::kMaxHeight;

  // Row `row` of image `image`: bit x mod 8 of nozzles[x / 8] is nozzle x.
  using RowVisitor = std::function<void(std::uint64_t image, std::uint64_t row,
                                        std::span<const std::uint8_t, kNozzleBytes> nozzles)>;

  // `height` rows per image; taller heights are the caller's to refuse (they are cut to
  // kMaxHeight here). `visitor` may be empty.
  HeadImages(std::string entry, std::uint64_t height, RowVisitor visitor);

  std::expected<void, ReadError> feed(std::span<const std::byte> bytes);
  // The number of images; fails when the content ended inside an image.
  std::expected<std::uint64_t, ReadError> finish() const;

  std::uint64_t image_size() const { return image_size_; }

 private:
  std::expected<void, ReadError> check_header() const;
  std::expected<void, ReadError> take_row(std::uint64_t row);

  std::string entry_;
  std::uint64_t height_;
  std::uint64_t image_size_;
  RowVisitor visitor_;
  std::uint64_t images_ = 0;    // complete images so far
  std::uint64_t in_image_ = 0;  // bytes of the current image taken so far
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::array<std::uint8_t, kRowBytes> row_{};
};

}  // namespace zvcontainer
