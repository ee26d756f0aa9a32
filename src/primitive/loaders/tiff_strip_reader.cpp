#include "primitive/loaders/tiff_strip_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "primitive/loaders/associated_alpha.hpp"

namespace engine::primitive {
namespace {

constexpr std::uint64_t kPieceBytes = kTiffPieceBytes;

// Reads the strips or tiles of one TIFF image into `data` (width × height × channels bytes).
class TiffReader {
 public:
  TiffReader(TiffHandle& handle, const DecodeLimits& limits, const TiffTarget& target,
             const std::stop_token& stop, DecodedBytes& bytes)
      : handle_(handle),
        tiff_(handle.tiff.get()),
        limits_(limits),
        stop_(stop),
        width_(target.width),
        height_(target.height),
        channels_(target.channels),
        associated_alpha_(target.associated_alpha),
        bytes_(bytes),
        separate_(field_defaulted<std::uint16_t>(tiff_, TIFFTAG_PLANARCONFIG) ==
                  PLANARCONFIG_SEPARATE),
        uncompressed_(field_defaulted<std::uint16_t>(tiff_, TIFFTAG_COMPRESSION) ==
                      COMPRESSION_NONE),
        reversed_bits_(field_defaulted<std::uint16_t>(tiff_, TIFFTAG_FILLORDER) ==
                       FILLORDER_LSB2MSB) {}

  std::expected<void, EngineError> read() {
    return TIFFIsTiled(tiff_) ? read_tiles() : read_strips();
  }

 private:
  // Bytes of one plane's row: all channels when contiguous, one when planes are separate.
  std::uint64_t plane_channels() const { return separate_ ? 1 : channels_; }

  std::expected<void, EngineError> check_stop() const {
    if (stop_.stop_requested()) return std::unexpected(RuntimeError::cancelled());
    return {};
  }

  // Checks the stored size of strip or tile `strile`, which takes `needed` bytes decoded.
  std::expected<void, EngineError> check_stored_size(std::uint32_t strile, std::uint64_t needed,
                                                     const char* what, const char* needs) {
    int failed = 0;
    const std::uint64_t raw = TIFFGetStrileByteCountWithErr(tiff_, strile, &failed);
    if (failed)
      return std::unexpected(
          handle_.error(fmt::format("cannot read the size of {} {}", what, strile)));
    if (raw > limits_.strip_or_tile) {
      return std::unexpected(LoadError::decoding_tiff(fmt::format(
          "{} {} holds {} bytes before decompression, more than the strip or tile limit of {} "
          "bytes",
          what, strile, raw, limits_.strip_or_tile)));
    }
    // libtiff reads an uncompressed strip or tile whole from its offset, whatever its byte
    // count says, so a short count would have it read on into whatever follows: the next
    // plane's samples, say. Its own decoding refuses such data ("Not enough data"), and so do
    // we. Counts that libtiff repairs as it reads the directory arrive here repaired.
    if (uncompressed_ && raw < needed) {
      return std::unexpected(LoadError::decoding_tiff(fmt::format(
          "{} {} holds {} bytes, fewer than the {} bytes {}", what, strile, raw, needed, needs)));
    }
    return {};
  }

  // Reads the `size` bytes of uncompressed strip or tile `strile` in pieces of at most
  // kPieceBytes, checking the stop before each, as libtiff reads such data itself: the stored
  // bytes from the strip's or tile's offset, their bits reversed when the file's fill order is
  // LSB-first (8-bit samples need no other change). Each piece is read to `out` + its offset
  // when `out` is given, else to a buffer of its own that `scatter(offset, piece)` takes. False
  // when a piece cannot be read whole: the caller then has libtiff read the strip or tile, which
  // fails with libtiff's own message (or, should the file have grown meanwhile, reads it).
  template <typename Scatter>
  std::expected<bool, EngineError> read_in_pieces(std::uint32_t strile, std::uint64_t size,
                                                  std::uint8_t* out, Scatter scatter) {
    int failed = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff_, strile, &failed);
    if (failed) return false;
    if (out == nullptr) piece_.resize(std::min(size, kPieceBytes));
    for (std::uint64_t at = 0; at < size; at += kPieceBytes) {
      if (auto ok = check_stop(); !ok) return std::unexpected(ok.error());
      const std::uint64_t length = std::min(kPieceBytes, size - at);
      std::uint8_t* const into = out != nullptr ? out + at : piece_.data();
      handle_.file.seek(offset + at);
      const auto got = handle_.file.read(into, length);
      if (!got || *got != length) return false;
      if (reversed_bits_) TIFFReverseBits(into, static_cast<tmsize_t>(length));
      if (out == nullptr) scatter(at, std::span<const std::uint8_t>(into, length));
    }
    return true;
  }

  // Makes the colours of `pixels` RGBA pixels at `at` straight, when the file associates them.
  void place_alpha(std::uint8_t* at, std::uint64_t pixels) const {
    if (associated_alpha_) unassociate_alpha(std::span(at, pixels * channels_));
  }

  std::expected<void, EngineError> read_strips() {
    if (TIFFScanlineSize64(tiff_) != width_ * plane_channels()) {
      return std::unexpected(LoadError::unsupported_color_type());
    }
    std::uint64_t rows_per_strip = field_defaulted<std::uint32_t>(tiff_, TIFFTAG_ROWSPERSTRIP);
    if (rows_per_strip == 0 || rows_per_strip > height_) rows_per_strip = height_;
    const std::uint64_t row_bytes = std::uint64_t{width_} * channels_;
    // A separate plane's strip, for libtiff to decode into; made when first needed.
    std::vector<std::uint8_t> plane;
    for (std::uint64_t row = 0; row < height_; row += rows_per_strip) {
      const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, height_ - row);
      std::uint8_t* const data = bytes_.ready_to((row + rows) * row_bytes);
      for (std::size_t c = 0; c < (separate_ ? channels_ : 1); ++c) {
        if (auto ok = check_stop(); !ok) return ok;
        const std::uint32_t strip =
            TIFFComputeStrip(tiff_, static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(c));
        const std::uint64_t want = rows * width_ * plane_channels();
        if (auto ok = check_stored_size(strip, want, "strip", "of its uncompressed rows"); !ok) {
          return ok;
        }
        std::uint8_t* const out = data + row * row_bytes;
        if (uncompressed_ && want > kPieceBytes) {
          // A separate plane's samples go straight to their places in the pixels.
          auto read = read_in_pieces(strip, want, separate_ ? nullptr : out,
                                     [&](std::uint64_t at, std::span<const std::uint8_t> piece) {
                                       std::uint8_t* to = out + at * channels_ + c;
                                       for (std::uint8_t sample : piece) {
                                         *to = sample;
                                         to += channels_;
                                       }
                                     });
          if (!read) return std::unexpected(read.error());
          if (*read) continue;
          handle_.clear_errors();
        }
        if (separate_) plane.resize(rows_per_strip * width_);
        std::uint8_t* target = separate_ ? plane.data() : out;
        if (TIFFReadEncodedStrip(tiff_, strip, target, static_cast<tmsize_t>(want)) !=
            static_cast<tmsize_t>(want)) {
          return std::unexpected(handle_.error(fmt::format("cannot read strip {}", strip)));
        }
        if (separate_) {
          std::uint8_t* to = out + c;
          for (std::uint64_t i = 0; i < rows * width_; ++i) to[i * channels_] = plane[i];
        }
      }
      place_alpha(data + row * row_bytes, rows * width_);
    }
    return {};
  }

  std::expected<void, EngineError> read_tiles() {
    const auto tile_width = field_defaulted<std::uint32_t>(tiff_, TIFFTAG_TILEWIDTH);
    const auto tile_height = field_defaulted<std::uint32_t>(tiff_, TIFFTAG_TILELENGTH);
    if (tile_width == 0 || tile_height == 0) {
      return std::unexpected(handle_.error("the image has a tile of zero size"));
    }
    const std::uint64_t tile_bytes = std::uint64_t{tile_width} * tile_height * plane_channels();
    if (TIFFTileSize64(tiff_) != tile_bytes) {
      return std::unexpected(LoadError::unsupported_color_type());
    }
    if (tile_bytes > limits_.strip_or_tile) {
      return std::unexpected(LoadError::decoding_tiff(
          fmt::format("a decoded tile of {} bytes is more than the strip or tile limit of {} bytes",
                      tile_bytes, limits_.strip_or_tile)));
    }
    std::vector<std::uint8_t> tile(tile_bytes);
    const std::uint64_t row_bytes = std::uint64_t{width_} * channels_;
    for (std::uint64_t y = 0; y < height_; y += tile_height) {
      const std::uint64_t rows = std::min<std::uint64_t>(tile_height, height_ - y);
      std::uint8_t* const data = bytes_.ready_to((y + rows) * row_bytes);
      for (std::uint64_t x = 0; x < width_; x += tile_width) {
        const std::uint64_t columns = std::min<std::uint64_t>(tile_width, width_ - x);
        for (std::size_t c = 0; c < (separate_ ? channels_ : 1); ++c) {
          if (auto ok = check_stop(); !ok) return ok;
          const std::uint32_t index =
              TIFFComputeTile(tiff_, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                              0, static_cast<std::uint16_t>(c));
          // Edge tiles are stored whole, padding included.
          if (auto ok = check_stored_size(index, tile_bytes, "tile", "of an uncompressed tile");
              !ok) {
            return ok;
          }
          bool read_whole = false;
          if (uncompressed_ && tile_bytes > kPieceBytes) {
            auto read = read_in_pieces(index, tile_bytes, tile.data(),
                                       [](std::uint64_t, std::span<const std::uint8_t>) {});
            if (!read) return std::unexpected(read.error());
            read_whole = *read;
            if (!read_whole) handle_.clear_errors();
          }
          if (!read_whole &&
              TIFFReadEncodedTile(tiff_, index, tile.data(), static_cast<tmsize_t>(tile_bytes)) !=
                  static_cast<tmsize_t>(tile_bytes)) {
            return std::unexpected(handle_.error(fmt::format("cannot read tile {}", index)));
          }
          for (std::uint64_t r = 0; r < rows; ++r) {
            std::uint8_t* out = data + (y + r) * row_bytes + x * channels_;
            const std::uint8_t* in = tile.data() + r * tile_width * plane_channels();
            if (separate_) {
              for (std::uint64_t i = 0; i < columns; ++i) out[i * channels_ + c] = in[i];
            } else {
              std::memcpy(out, in, columns * channels_);
            }
          }
        }
        for (std::uint64_t r = 0; r < rows; ++r) {
          place_alpha(data + (y + r) * row_bytes + x * channels_, columns);
        }
      }
    }
    return {};
  }

  TiffHandle& handle_;
  TIFF* tiff_;
  const DecodeLimits& limits_;
  const std::stop_token& stop_;
  std::uint64_t width_;
  std::uint64_t height_;
  std::size_t channels_;
  bool associated_alpha_;
  DecodedBytes& bytes_;
  bool separate_;
  bool uncompressed_;
  bool reversed_bits_;               // FillOrder 2: each byte's bits are stored LSB first
  std::vector<std::uint8_t> piece_;  // a piece of a separate plane's strip
};

}  // namespace

std::expected<void, EngineError> read_strips_or_tiles(TiffHandle& handle,
                                                      const DecodeLimits& limits,
                                                      const TiffTarget& target,
                                                      const std::stop_token& stop,
                                                      DecodedBytes& bytes) {
  return TiffReader(handle, limits, target, stop, bytes).read();
}

}  // namespace engine::primitive
