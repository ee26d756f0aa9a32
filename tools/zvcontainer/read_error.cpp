/*
 * Formats a ReadError as text: the entry name and the byte position each appear only if present,
 * and an empty `entry` makes both functions give the same result.
 */
#include "zvcontainer/read_error.hpp"

#include <fmt/format.h>

namespace zvcontainer {

std::string ReadError::to_string() const {
  if (entry.empty()) {
    return offset ? fmt::format("byte {}: {}", *offset, message) : message;
  }
  return offset ? fmt::format("{}, byte {} of its content: {}", entry, *offset, message)
                : fmt::format("{}: {}", entry, message);
}

std::string ReadError::to_string_in_entry() const {
  if (entry.empty()) return to_string();
  return offset ? fmt::format("byte {} of its content: {}", *offset, message) : message;
}

}  // namespace zvcontainer
