#include "primitive/loaders/image_path.hpp"

#include <cstdint>

namespace engine::primitive {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// ASCII lower-casing of an extension. The formats are told apart by comparing the lower-cased
// extension with "tif", "tiff" and "png", which are ASCII only. Under full Unicode lower-casing
// the only non-ASCII code point whose lower case is pure ASCII is U+212A KELVIN SIGN, which
// becomes "k"; U+0130 (capital I with dot above) becomes "i" followed by U+0307, which is not
// pure ASCII. Neither can make one of the three names, and no ASCII letter lower-cases to a
// non-ASCII one, so lowering the ASCII letters and leaving every other byte as it is makes the
// same decision as full Unicode lower-casing for every extension.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::optional<std::string_view> final_component(std::string_view path) {
  while (!path.empty()) {
    while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
    std::size_t start = path.size();
    while (start > 0 && !is_separator(path[start - 1])) --start;
    const std::string_view component = path.substr(start);
    if (component == ".") {
      path = path.substr(0, start);
      continue;
    }
    if (component.empty() || component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

std::string_view file_extension(std::string_view path) {
  const auto name = final_component(path);
  if (!name) return {};
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name->substr(dot + 1);
}

std::optional<ImageFormat> image_format_for(std::string_view path) {
  const std::string extension = ascii_lower(file_extension(path));
  if (extension == "tif" || extension == "tiff") return ImageFormat::Tiff;
  if (extension == "png") return ImageFormat::Png;
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (Unicode table 3-7).
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Count the bytes that continue a well-formed prefix; an incomplete prefix is one maximal
    // ill-formed subpart and takes one replacement character.
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto byte = static_cast<std::uint8_t>(bytes[i + valid]);
      const std::uint8_t lo = valid == 1 ? low : 0x80;
      const std::uint8_t hi = valid == 1 ? high : 0xBF;
      if (byte < lo || byte > hi) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text.append(kReplacement);
      i += valid == 0 ? 1 : valid;
    }
  }
  return text;
}

}  // namespace engine::primitive
