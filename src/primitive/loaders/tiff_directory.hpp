// oversized_directory_entry: a look at the raw entries of a TIFF file's first directory, before
// libtiff reads their values, so that an entry claiming gigabytes of value data is refused
// before libtiff allocates memory for it.
//
// Reads the file with pread(2) and keeps nothing; safe from any thread for distinct files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace engine::primitive {

// Names the first entry of the first directory of the TIFF or BigTIFF file open as `fd` whose
// value data exceeds `limit` bytes. Files whose header or directory cannot be read here are
// left to libtiff, which reports them itself: nothing is returned for them.
std::optional<std::string> oversized_directory_entry(int fd, std::uint64_t limit);

}  // namespace engine::primitive
