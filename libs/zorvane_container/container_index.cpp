/*
 * Serialises the index into one buffer, with every number passing through a single 64-bit writer;
 * encoded_size() repeats the layout of encode(), so a change to one must be made in the other.
 */
#include "zorvane_container/container_index.hpp"

namespace zorvane {

namespace {

void put_u64(std::vector<std::byte>& out, std::uint64_t value) {
  // Least significant byte first on any host: 258 becomes 02 01 and then six zero bytes.
  for (int shift = 0; shift < 64; shift += 8) {
    out.push_back(static_cast<std::byte>((value >> shift) & 0xff));
  }
}

void put_text(std::vector<std::byte>& out, std::string_view text) {
  put_u64(out, text.size());
  for (char c : text) out.push_back(static_cast<std::byte>(c));
}

}  // namespace

std::size_t ContainerIndex::encoded_size() const {
  std::size_t size = 8 + version_.size() + 8;
  for (const ContainerEntry& entry : entries_) size += 8 + entry.name.size() + 8 + 8;
  return size;
}

std::vector<std::byte> ContainerIndex::encode() const {
  std::vector<std::byte> out;
  out.reserve(encoded_size());
  put_text(out, version_);
  put_u64(out, entries_.size());
  for (const ContainerEntry& entry : entries_) {
    put_text(out, entry.name);
    put_u64(out, entry.offset);
    put_u64(out, entry.length);
  }
  return out;
}

}  // namespace zorvane
