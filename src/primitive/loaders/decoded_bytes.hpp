// DecodedBytes: the buffer a loader decodes an image into, made ready a run of rows at a time,
// just before the decoder writes them.
//
// The system hands a buffer its memory page by page as it is first written, and for an image of
// a few hundred megabytes that alone takes a noticeable fraction of a second (more on a loaded
// machine). Preparing the whole buffer before the first row would put all of it ahead of the
// decoder's first stop check; preparing each strip's rows as they come spreads it between the
// checks, so a stop is seen within one strip. The buffer is reserved whole at the start, so the
// address that ready_to() returns stays the same throughout. One thread at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine::primitive {

class DecodedBytes {
 public:
  // Reserves `size` bytes; throws std::bad_alloc when they cannot be had.
  explicit DecodedBytes(std::size_t size) : size_(size) { bytes_.reserve(size); }

  // Makes bytes [0, end) ready to be written and returns the start of the buffer.
  std::uint8_t* ready_to(std::size_t end) {
    assert(end <= size_);
    if (end > bytes_.size()) bytes_.resize(end);
    return bytes_.data();
  }

  // The whole buffer; bytes never made ready are zero.
  std::vector<std::uint8_t> take() && {
    ready_to(size_);
    return std::move(bytes_);
  }

 private:
  std::size_t size_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace engine::primitive
