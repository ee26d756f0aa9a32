// ContainerIndex: the table at the end of a container file that names every entry with the
// position and size of its LZ4 frame.
//
// Encoded little-endian: version length (8 bytes), version, entry count (8), then per entry
// name length (8), name, frame offset (8), frame length (8). Records are kept in the order they
// were added, so the same files always give the same bytes; readers find entries by name.
// A plain value; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

inline constexpr std::string_view kContainerVersion = "0.3.0";

struct ContainerEntry {
  std::string name;
  std::uint64_t offset = 0;  // absolute position of the entry's frame in the container file
  std::uint64_t length = 0;  // size of that frame in bytes
};

class ContainerIndex {
 public:
  void add(ContainerEntry entry) { entries_.push_back(std::move(entry)); }
  const std::vector<ContainerEntry>& entries() const { return entries_; }
  const std::string& version() const { return version_; }

  // 21 + the sum of (24 + name length) over the entries.
  std::size_t encoded_size() const;
  std::vector<std::byte> encode() const;

 private:
  std::string version_{kContainerVersion};
  std::vector<ContainerEntry> entries_;
};

}  // namespace zorvane
