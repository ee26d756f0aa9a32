// read_strips_or_tiles: reads the pixel data of a TIFF image, strip by strip or tile by tile,
// into a buffer of interleaved 8-bit samples.
//
// Every strip or tile is checked before it is read: against the strip or tile limit, both as
// stored and, for tiles, decoded, and, when uncompressed, against the bytes that reading it
// takes. Separate planes are interleaved and associated alpha is made straight as each strip
// or tile is placed. A requested stop is seen before the next strip or tile, and within an
// uncompressed strip or tile of more than kTiffPieceBytes before each piece of that size (read here
// as libtiff would read it whole, to the same bytes). One thread at a time, as the handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>

#include "lib/base/error.hpp"
#include "primitive/loaders/decode_limits.hpp"
#include "primitive/loaders/decoded_bytes.hpp"
#include "primitive/loaders/tiff_handle.hpp"

namespace engine::primitive {

// The most bytes of an uncompressed strip or tile read at once: a stop is seen between two such
// pieces, so a strip of many megabytes (one strip for the whole image, as some writers make it)
// does not hold a stop up until it is all read.
inline constexpr std::uint64_t kTiffPieceBytes = std::uint64_t{4} << 20;

// What the decoded buffer holds: width × height pixels of `channels` 8-bit samples, rows top
// to bottom. With `associated_alpha` the pixels are RGBA whose colours the file stores
// premultiplied by alpha; they are made straight.
struct TiffTarget {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t channels = 0;
  bool associated_alpha = false;
};

// Fills `bytes` (width × height × channels) with the first image of `handle`, whose samples are
// 8 bits, making the rows of each strip or row of tiles ready as it comes to them. Refuses a
// layout whose rows or tiles are not that many bytes as unsupported, and ends with RuntimeError
// Cancelled before the next strip, tile or piece of one once `stop` is requested.
std::expected<void, EngineError> read_strips_or_tiles(TiffHandle& handle,
                                                      const DecodeLimits& limits,
                                                      const TiffTarget& target,
                                                      const std::stop_token& stop,
                                                      DecodedBytes& bytes);

}  // namespace engine::primitive
