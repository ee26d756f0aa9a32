// thumbnail_data_uri: "data:image/avif;base64," followed by the base64 text of an AVIF file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace engine {

// Never fails; logs a warning when the base64 text is longer than 60,000 characters.
std::string thumbnail_data_uri(std::span<const std::uint8_t> avif);

}  // namespace engine
