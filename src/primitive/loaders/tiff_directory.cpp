/*
 * Walks the first directory of a TIFF or BigTIFF file with its own reads and describes the first
 * entry whose claimed value data exceeds a limit. locate_first_directory turns the header into a
 * byte order, a layout and an offset, which oversized_directory_entry uses to read the entries and
 * multiply each value count by its type size. An empty result means that no such entry was found,
 * which includes files whose header or directory cannot be read. All reads use pread, so the
 * descriptor's own offset does not move.
 */
#include "primitive/loaders/tiff_directory.hpp"

#include <fmt/format.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace engine::primitive {
namespace {

// Reads up to `size` bytes at `offset`; returns how many were read.
std::size_t read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a failed read both end the loop, so callers must compare the returned count
    // with what they need.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
      return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT:
      return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
      return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
      return 8;
    default:
      return 0;  // unknown types are skipped by libtiff
  }
}

// Where the first directory is, and how the file writes its numbers.
struct FirstDirectory {
  bool little = false;  // byte order "II"
  bool big = false;     // BigTIFF: 8-byte counts and offsets, 20-byte entries
  std::uint64_t offset = 0;

  // The unsigned number of `bytes` bytes at `p`, in the file's byte order.
  std::uint64_t value(const unsigned char* p, int bytes) const {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      // The bytes 2A 00 in a little-endian file get shifts 0 and 8, and 00 2A in a big-endian file
      // get shifts 8 and 0; both give 42.
      const int shift = 8 * (little ? i : bytes - 1 - i);
      v |= static_cast<std::uint64_t>(p[i]) << shift;
    }
    return v;
  }
};

// Reads the header; nothing when it is not one of a TIFF or BigTIFF file.
std::optional<FirstDirectory> locate_first_directory(int fd) {
  unsigned char header[16];
  const std::size_t header_size = read_at(fd, header, sizeof header, 0);
  // Eight bytes are a whole classic header, so a shorter read than 16 is accepted here and only
  // the BigTIFF branch insists on all 16.
  if (header_size < 8) return std::nullopt;
  FirstDirectory directory;
  // The byte order has to be settled before the first call of value(), which depends on it.
  directory.little = header[0] == 'I' && header[1] == 'I';
  if (!directory.little && !(header[0] == 'M' && header[1] == 'M')) return std::nullopt;
  const std::uint64_t version = directory.value(header + 2, 2);
  if (version == 42) {
    directory.offset = directory.value(header + 4, 4);
  } else if (version == 43 && header_size == 16 && directory.value(header + 4, 2) == 8) {
    directory.big = true;
    directory.offset = directory.value(header + 8, 8);
  } else {
    return std::nullopt;
  }
  return directory;
}

}  // namespace

std::optional<std::string> oversized_directory_entry(int fd, std::uint64_t limit) {
  const std::optional<FirstDirectory> directory = locate_first_directory(fd);
  if (!directory) return std::nullopt;
  const bool big = directory->big;
  unsigned char count_bytes[8];
  const int count_size = big ? 8 : 2;
  if (read_at(fd, count_bytes, count_size, directory->offset) !=
      static_cast<std::size_t>(count_size)) {
    return std::nullopt;
  }
  const std::uint64_t count = directory->value(count_bytes, count_size);
  // The cap also bounds the allocation below to 4096 × 20 = 81920 bytes. A classic count has 16
  // bits and needs no cap: at most 65535 × 12 = 786420 bytes.
  if (big && count > 4096) return std::nullopt;  // libtiff refuses such a directory itself
  const std::size_t entry_size = big ? 20 : 12;
  std::vector<unsigned char> entries(count * entry_size);
  const std::size_t got =
      read_at(fd, entries.data(), entries.size(), directory->offset + count_size);
  // Only entries read in full are examined when the file ends early: with 30 bytes of 12-byte
  // entries, those at 0 and 12 are checked and the partial one at 24 is not.
  for (std::size_t at = 0; at + entry_size <= got; at += entry_size) {
    const unsigned char* entry = entries.data() + at;
    const auto tag = directory->value(entry, 2);
    const std::uint64_t size =
        type_size(static_cast<std::uint16_t>(directory->value(entry + 2, 2)));
    const std::uint64_t values = directory->value(entry + 4, big ? 8 : 4);
    std::uint64_t bytes = 0;
    if (size == 0) continue;
    // An 8-byte count can overflow the product: 2^61 values of 8 bytes would wrap to 0 and pass
    // the limit. A 4-byte count times 8 always fits in 64 bits.
    if (__builtin_mul_overflow(values, size, &bytes)) {
      return fmt::format(
          "directory entry of tag {} holds {} values of {} bytes, more than the directory entry "
          "limit of {} bytes",
          tag, values, size, limit);
    }
    if (bytes > limit) {
      return fmt::format(
          "directory entry of tag {} holds {} bytes of value data, more than the directory entry "
          "limit of {} bytes",
          tag, bytes, limit);
    }
  }
  return std::nullopt;
}

}  // namespace engine::primitive
