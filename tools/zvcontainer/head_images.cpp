/*
 * Checks a stream of back-to-back BMP images as it arrives and passes each row's nozzle bytes on,
 * holding no more than one header and one row. feed() cuts the pieces at header and row boundaries
 * by means of in_image_, calling check_header() and take_row() as each buffer fills. images_ and
 * in_image_ also place errors in the entry's content. finish() must follow the last feed(), since
 * only it can tell that an image was cut short.
 */
#include "zvcontainer/head_images.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace zvcontainer {
namespace {

struct HeaderField {
  std::size_t offset;
  std::size_t size;
  std::string_view name;
};

std::uint32_t load(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t value = 0;
  // Lowest byte first: 42 4D, the letters "BM", give 0x4D42. `size` must be at most 4 to fit the
  // result.
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

// height_ is declared before image_size_, so the size is worked out from the height already cut to
// kMaxHeight. A height of 100 gives 62 + 64 * 100 = 6462 bytes.
HeadImages::HeadImages(std::string entry, std::uint64_t height, RowVisitor visitor)
    : entry_(std::move(entry)),
      height_(std::min(height, kMaxHeight)),
      image_size_(kHeaderSize + kRowBytes * height_),
      visitor_(std::move(visitor)) {}

std::expected<void, ReadError> HeadImages::check_header() const {
  const auto h = static_cast<std::uint32_t>(height_);
  // The fields of the file header, the 40-byte information header and the two-entry palette
  // (white, then black), each with the value this job's images must have.
  const struct {
    HeaderField field;
    std::uint32_t expected;
  } fields[] = {
      {{0, 2, "signature \"BM\""}, 0x4D42},
      {{2, 4, "image size"}, static_cast<std::uint32_t>(image_size_)},
      {{6, 2, "reserved field 1"}, 0},
      {{8, 2, "reserved field 2"}, 0},
      {{10, 4, "pixel data offset"}, 62},
      {{14, 4, "information header size"}, 40},
      {{18, 4, "width"}, kWidth},
      {{22, 4, "height"}, h},
      {{26, 2, "planes"}, 1},
      {{28, 2, "bits per pixel"}, 1},
      {{30, 4, "compression"}, 0},
      {{34, 4, "pixel data size"}, static_cast<std::uint32_t>(kRowBytes * height_)},
      {{38, 4, "horizontal pixels per metre"}, engine::kImagePixelsPerMetre},
      {{42, 4, "vertical pixels per metre"}, engine::kImagePixelsPerMetre},
      {{46, 4, "colours used"}, 2},
      {{50, 4, "important colours"}, 2},
      {{54, 4, "palette entry 0 (white)"}, 0xFFFFFFFF},
      {{58, 4, "palette entry 1 (black)"}, 0},
  };
  for (const auto& [field, expected] : fields) {
    const std::uint32_t found = load(header_.data() + field.offset, field.size);
    if (found != expected) {
      return std::unexpected(ReadError::in_entry(
          entry_, images_ * image_size_ + field.offset,
          fmt::format("image {}: expected the BMP {} to be {} (0x{:X}), found {} (0x{:X})", images_,
                      field.name, expected, expected, found, found)));
    }
  }
  return {};
}

std::expected<void, ReadError> HeadImages::take_row(std::uint64_t row) {
  for (std::size_t b = kNozzleBytes; b < kRowBytes; ++b) {
    if (row_[b] != 0) {
      return std::unexpected(ReadError::in_entry(
          entry_, images_ * image_size_ + kHeaderSize + row * kRowBytes + b,
          fmt::format("image {}, row {}: expected 0 beyond nozzle 127 (pixels 128 to 511), "
                      "found 0x{:02X}",
                      images_, row, row_[b])));
    }
  }
  // The span points into row_, which the next row overwrites, so a visitor must copy what it wants
  // to keep.
  if (visitor_)
    visitor_(images_, row, std::span<const std::uint8_t, kNozzleBytes>(row_.data(), kNozzleBytes));
  return {};
}

std::expected<void, ReadError> HeadImages::feed(std::span<const std::byte> bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    std::size_t take;
    if (in_image_ < kHeaderSize) {
      take = std::min<std::size_t>(left, kHeaderSize - in_image_);
      std::memcpy(header_.data() + in_image_, data, take);
      in_image_ += take;
      if (in_image_ == kHeaderSize) {
        if (auto r = check_header(); !r) return r;
      }
    } else {
      // With in_image_ at 100, 38 bytes of the row are held and at most 26 more are taken.
      const std::uint64_t in_row = (in_image_ - kHeaderSize) % kRowBytes;
      take = std::min<std::size_t>(left, kRowBytes - in_row);
      std::memcpy(row_.data() + in_row, data, take);
      in_image_ += take;
      // in_image_ already counts the finished row, hence the - 1: after the first row it is 126,
      // and (126 - 62) / 64 - 1 gives row 0.
      if ((in_image_ - kHeaderSize) % kRowBytes == 0) {
        if (auto r = take_row((in_image_ - kHeaderSize) / kRowBytes - 1); !r) return r;
      }
    }
    // Tested after both branches, so an image of height 0 is complete as soon as its header is.
    if (in_image_ == image_size_) {
      ++images_;
      in_image_ = 0;
    }
    data += take;
    left -= take;
  }
  return {};
}

std::expected<std::uint64_t, ReadError> HeadImages::finish() const {
  if (in_image_ != 0) {
    return std::unexpected(ReadError::in_entry(
        entry_, images_ * image_size_ + in_image_,
        fmt::format("expected image {} to be {} bytes long ({} rows of {} bytes after the "
                    "{}-byte header), but the content ends after {} of them",
                    images_, image_size_, height_, kRowBytes, kHeaderSize, in_image_)));
  }
  return images_;
}

}  // namespace zvcontainer
