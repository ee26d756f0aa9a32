// The bytes that pass between the daemon and its thumbnail encoder process: the request (the
// planes to encode) and the reply (the encoded pictures, or why there are none).
// ThumbnailPictures is what a reply carries.
//
// Both sides are the same executable on the same machine, so numbers are in its own byte order.
// A request: "ENGTHQ01", width, height, whether alpha is used (each 8 bytes), then the Y, Cb and
// Cr planes and, when alpha is used, the alpha plane, width × height bytes each. A reply:
// "ENGTHR01", a status (8 bytes), then for pictures whether an alpha picture follows and each
// picture's configuration record and data, for an encoding error its text, each as an 8-byte
// length and its bytes; for "out of memory" nothing. Whatever reaches the reader is checked
// before it is believed: a reply from a process that broke down is an error, never a crash or an
// allocation of what its lengths claim. Plain functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"
#include "primitive/av1_encoder.hpp"
#include "primitive/ycbcr_planes.hpp"

namespace engine::primitive {

struct ThumbnailPictures {
  Av1Image color;
  // Encoded only when the planes' alpha is used.
  std::optional<Av1Image> alpha;
};

// What an encoder process reports: its pictures, the encoder's error, or that it ran out of
// memory.
struct EncoderOutOfMemory {
  bool operator==(const EncoderOutOfMemory&) const = default;
};
using EncoderReply = std::variant<ThumbnailPictures, EncodingError, EncoderOutOfMemory>;

// Writes the request for `planes` to `fd` (all of it, or the error's text).
std::expected<void, std::string> write_encode_request(int fd, const YCbCrPlanes& planes);

// Reads a request from `fd` up to its end: the planes, or why they cannot be had. Sides are 1 to
// 65,535 pixels, and nothing may follow the planes.
std::expected<YCbCrPlanes, std::string> read_encode_request(int fd);

// The reply's bytes.
std::vector<std::uint8_t> encode_reply_bytes(const EncoderReply& reply);

// Writes all of `bytes` to `fd`, or the error's text.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes);

// The reply in `bytes`, whose pictures must include an alpha picture exactly when
// `alpha_expected`; or the text of what is wrong with them.
std::expected<EncoderReply, std::string> parse_encode_reply(std::span<const std::uint8_t> bytes,
                                                            bool alpha_expected);

// The most bytes a sound reply for a picture of width × height pixels takes (with room to
// spare: an encoded picture is never near the size of its planes).
std::size_t encode_reply_limit(std::uint64_t width, std::uint64_t height);

}  // namespace engine::primitive
