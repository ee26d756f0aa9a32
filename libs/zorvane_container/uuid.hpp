// Version-4 (random) UUIDs in their lowercase hyphenated text form.
//
// Callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zorvane {

// Sets the version (4) and the RFC 4122 variant bits in `bytes` and prints them as
// 8-4-4-4-12 lowercase hexadecimal digits.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// A new random version-4 UUID.
std::string make_uuid_v4();

}  // namespace zorvane
