// AV1 still-picture encoding of thumbnail planes with rav1e: Av1Image is one encoded picture,
// its codec configuration record and its data.
//
// Each call creates and releases its own encoder; calls keep no state, so two calls may run at
// once on different threads (the colour and the alpha picture of one thumbnail do). The picture is
// cut into tiles that rav1e encodes in parallel on its process-wide worker pool (one worker per
// logical CPU, made once and kept for the life of the process), so a call creates no threads.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "lib/base/error.hpp"
#include "primitive/ycbcr_planes.hpp"

namespace engine::primitive {

struct Av1Image {
  // The AV1CodecConfigurationRecord (the payload of an av1C box) with the sequence header OBU.
  std::vector<std::uint8_t> config;
  // Every packet the encoder put out, concatenated in output order.
  std::vector<std::uint8_t> data;
};

// The settings of every thumbnail picture, with rav1e's scales: quantizer 0-255, speed 0-10.
inline constexpr int kAv1Quantizer = 38;
inline constexpr int kAv1Speed = 1;
// The least number of tiles a picture is cut into, so that two cores encode it at once. rav1e
// cuts across the longer side, in whole 64-pixel superblocks (one tile when the picture fits in
// one). A fixed number, not the machine's core count: the same thumbnail is the
// same bytes on every machine.
inline constexpr int kAv1Tiles = 2;
// The longest side, in pixels, of a picture the encoder takes (and so of a thumbnail).
inline constexpr std::uint64_t kAv1MaxSide = 65535;

// Y, Cb, Cr planes: 8 bits, 4:4:4, limited range, BT.709 primaries, sRGB transfer, BT.709
// matrix; the settings above, one still picture.
std::expected<Av1Image, EncodingError> encode_color_av1(const YCbCrPlanes& planes);

// The alpha plane alone: 8 bits, monochrome (4:0:0), full range, no colour description;
// the settings above, one still picture.
std::expected<Av1Image, EncodingError> encode_alpha_av1(const YCbCrPlanes& planes);

}  // namespace engine::primitive
