#include "zorvane_container/uuid.hpp"

#include <span>

#include "zorvane_container/random_bytes.hpp"

namespace zorvane {

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::string make_uuid_v4() {
  std::array<std::uint8_t, 16> bytes;
  fill_random(std::as_writable_bytes(std::span(bytes)));
  return format_uuid_v4(bytes);
}

}  // namespace zorvane
