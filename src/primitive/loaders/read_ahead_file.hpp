// ReadAheadFile: an ImageFile read through a read-ahead window, for the decoders that ask for
// many small pieces (libtiff for every strip or tile, libpng for every chunk and row), so that
// each small request is not a system call of its own.
//
// Two kinds of access. Sequential reads the descriptor from its own offset with read(2), as a
// decoder that reads front to back would, so that a pipe or FIFO behaves as it would under
// plain reads. Positional reads with pread(2) at a position of its own, which seek() moves; a
// window already read serves a request again after a seek back. Requests at least as large as
// the window go to the file directly. The file is read, never mapped: a file that shrinks while
// it is read gives a short read, not a fault. One thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "primitive/loaders/image_file.hpp"

namespace engine::primitive {

class ReadAheadFile {
 public:
  enum class Access { Sequential, Positional };

  ReadAheadFile(ImageFile file, Access access, std::size_t window_bytes);

  // Copies up to `size` bytes from the current position to `out` and moves past them. Returns
  // how many, fewer than `size` only at the end of the file, or the errno of a failed read
  // (whatever was copied before it is then lost to the caller).
  std::expected<std::size_t, int> read(void* out, std::size_t size) noexcept;

  std::uint64_t position() const { return position_; }
  // Positional access only: the next read starts at `position`.
  void seek(std::uint64_t position) { position_ = position; }

  const ImageFile& file() const { return file_; }

 private:
  // One read of the file at the current position: read(2) or pread(2) by the access.
  ssize_t read_file(std::uint8_t* into, std::size_t size) noexcept;

  ImageFile file_;
  Access access_;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;  // the file position of window_[0]
  std::size_t window_size_ = 0;     // bytes of the window that hold file data
};

}  // namespace engine::primitive
