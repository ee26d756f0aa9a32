// ReadError: why a container, or an entry inside it, could not be read: where (a byte offset
// in the file, or in an entry's restored content) and what was expected there.
//
// A plain value; freely copied between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zvcontainer {

struct ReadError {
  // Offset of the fault: in the container file when `entry` is empty, else in the restored
  // content of that entry. Empty for faults that have no single position (a missing member).
  std::optional<std::uint64_t> offset;
  std::string entry;
  std::string message;

  static ReadError at(std::uint64_t offset, std::string message) {
    return {offset, {}, std::move(message)};
  }
  static ReadError in_entry(std::string entry, std::optional<std::uint64_t> offset,
                            std::string message) {
    return {offset, std::move(entry), std::move(message)};
  }

  // "byte 17: expected ..." or "H1.bmp, byte 316 of its content: expected ...".
  std::string to_string() const;
  // The same without the entry's name, for text that already names it: "byte 316 of its
  // content: expected ...".
  std::string to_string_in_entry() const;
};

}  // namespace zvcontainer
