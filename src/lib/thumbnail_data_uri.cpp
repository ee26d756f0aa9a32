/*
 * Turns the bytes of an AVIF file into a data URI by appending their base64 text directly behind
 * the prefix in one string.
 */
#include "lib/thumbnail_data_uri.hpp"

#include <string_view>

#include "lib/base/log.hpp"

namespace engine {
namespace {

constexpr std::string_view kPrefix = "data:image/avif;base64,";
// Longer base64 texts may not fit the client's WebSocket message limit.
constexpr std::size_t kMaxBase64Chars = 60000;

// Standard alphabet, "=" padding, no line breaks.
void append_base64(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // Missing bytes count as zero bits: the single byte 0xFF gives group 0xFF0000, indices 63 and
  // 48, and so "/w==".
  const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
  out += kAlphabet[group >> 18];
  out += kAlphabet[(group >> 12) & 63];
  out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
  out += '=';
}

}  // namespace

std::string thumbnail_data_uri(std::span<const std::uint8_t> avif) {
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
  const std::size_t base64_chars = (avif.size() + 2) / 3 * 4;
  // Passing the limit only logs; the complete URI is still returned. 45,000 bytes make exactly
  // 60,000 characters and stay silent.
  if (base64_chars > kMaxBase64Chars) {
    log::warn(log::kEngineTarget, "Thumbnail is too large for websocket message");
  }
  std::string uri;
  uri.reserve(kPrefix.size() + base64_chars);
  uri += kPrefix;
  append_base64(avif, uri);
  return uri;
}

}  // namespace engine
