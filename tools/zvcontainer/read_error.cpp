#include "zvcontainer/read_error.hpp"

#include <fmt/format.h>

namespace zorvane::inspect {

std::string ReadError::to_string() const {
  if (entry.empty()) {
    return offset ? fmt::format("byte {}: {}", *offset, message) : message;
  }
  return offset ? fmt::format("{}, byte {} of its content: {}", entry, *offset, message)
                : fmt::format("{}: {}", entry, message);
}

}  // namespace zorvane::inspect
