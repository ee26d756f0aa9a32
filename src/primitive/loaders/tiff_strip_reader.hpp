// read_strips_or_tiles: reads the pixel data of a TIFF image, strip by strip or tile by tile,
// into a buffer of interleaved 8-bit samples.
//
// Every strip or tile is checked before it is read: against the strip or tile limit, both as
// stored and, for tiles, decoded, and, when uncompressed, against the bytes that reading it
// takes. Separate planes are interleaved as they are read. One thread at a time, as the
// handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "lib/base/error.hpp"
#include "primitive/loaders/decode_limits.hpp"
#include "primitive/loaders/tiff_handle.hpp"

namespace engine::primitive {

// Fills `data` (width × height × channels bytes, rows top to bottom) with the first image of
// `handle`, whose samples are 8 bits. Refuses a layout whose rows or tiles are not that many
// bytes as unsupported.
std::expected<void, LoadError> read_strips_or_tiles(TiffHandle& handle, const DecodeLimits& limits,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::size_t channels, std::uint8_t* data);

}  // namespace engine::primitive
