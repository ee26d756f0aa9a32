// DecodeLimits: the bounds a loader checks before it lets a file make it allocate memory.
//
// A plain value; the defaults are the limits of the daemon, but for its memory budget, which the
// caller passes (none by default); tests and fuzz targets pass smaller ones. check_decoded_size is
// a pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/memory_budget.hpp"

namespace engine::primitive {

// The largest factor by which zlib's deflate data grow when inflated (PNG image data, TIFF's
// Deflate compression): a file cannot hold more decoded bytes than its size times this.
inline constexpr std::uint64_t kZlibMaxExpansion = 1032;

struct DecodeLimits {
  // The whole decoded image (TIFF).
  std::uint64_t decoded_buffer = 68'719'476'736;  // 64 GiB
  // The value data of one TIFF directory entry.
  std::uint64_t directory_entry = 67'108'864;  // 64 MiB
  // One TIFF strip or tile before decompression, and one decoded tile.
  std::uint64_t strip_or_tile = 134'217'728;  // 128 MiB
  // The decoded image and the decoder's working memory must fit in the daemon's memory budget
  // beside what it holds (both formats).
  MemoryBudget memory;
};

// Checks a decoded buffer of width × height × channels bytes against `buffer_limit` (when
// given) before it is allocated. Returns nothing when it fits, otherwise the message of the
// refusal, which names the size.
std::optional<std::string> check_decoded_size(std::uint64_t width, std::uint64_t height,
                                              std::uint64_t channels,
                                              std::optional<std::uint64_t> buffer_limit);

// What decoding an image of width × height × channels bytes holds at its peak: the decoded
// buffer and `working` bytes of the decoder's own buffers, saturated at 2^64 − 1.
std::uint64_t decoding_peak(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                            std::uint64_t working);

// Checks that width × height pixels of `bits_per_pixel` bits, as the file stores them, can be
// held by a file of `file_size` bytes whose data expand at most `max_expansion`-fold when
// decompressed. A header that claims more would have the whole decoded buffer allocated and
// cleared only to fail at the end of the file. Returns the message of the refusal, if any.
std::optional<std::string> check_data_fits_file(std::uint64_t width, std::uint64_t height,
                                                std::uint64_t bits_per_pixel,
                                                std::uint64_t file_size,
                                                std::uint64_t max_expansion);

}  // namespace engine::primitive
