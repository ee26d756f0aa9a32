// AV1 still-picture encoding of thumbnail planes with rav1e: Av1Image is one encoded picture,
// its codec configuration record and its data.
//
// Each call creates and releases its own encoder; calls keep no state. rav1e may use its own
// worker threads inside a call.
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

// Y, Cb, Cr planes: 8 bits, 4:4:4, limited range, BT.709 primaries, sRGB transfer, BT.709
// matrix; quantizer 38, speed 1, one still picture.
std::expected<Av1Image, EncodingError> encode_color_av1(const YCbCrPlanes& planes);

// The alpha plane alone: 8 bits, monochrome (4:0:0), full range, no colour description;
// quantizer 38, speed 1, one still picture.
std::expected<Av1Image, EncodingError> encode_alpha_av1(const YCbCrPlanes& planes);

}  // namespace engine::primitive
