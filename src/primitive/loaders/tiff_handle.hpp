// TiffHandle: an open libtiff handle together with the file it reads and the messages libtiff
// reported for it.
//
// libtiff reads the file through callbacks on this handle, positionally through a read-ahead
// window and never by mapping it, and reports its errors and warnings to handlers of this
// handle only: nothing is printed and no process-wide handler is called. The loader's errors
// take their text from here. One thread at a time.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "lib/base/error.hpp"
#include "primitive/loaders/image_file.hpp"
#include "primitive/loaders/read_ahead_file.hpp"

namespace engine::primitive {

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct TiffHandle {
  explicit TiffHandle(ImageFile file);

  // Opens the libtiff handle on the file: reads the header and the first directory. `name`
  // prefixes libtiff's messages that concern the file as a whole; no single allocation that
  // libtiff makes may exceed `max_single_allocation` bytes.
  std::expected<void, LoadError> open(const std::string& name, std::uint64_t max_single_allocation);

  // Records libtiff's latest error message. libtiff reports some errors that it then ignores
  // (an unreadable private tag, say) and reports the one that ends an operation last, as it
  // returns from it; so the latest message is the one that explains a failure.
  void note_error(const char* module, const char* message) noexcept;
  // The message of a failed operation: libtiff's latest, or `fallback` when it gave none,
  // followed by the system's text of a failed read. Clears both for the next operation.
  LoadError error(std::string fallback);
  void clear_errors();

  // Reads for libtiff at the current position: the bytes read, fewer at the end of the file,
  // or -1 after a read error, whose system text is kept for the message.
  tmsize_t read(void* out, std::size_t size) noexcept;

  ReadAheadFile file;
  std::string last_error;
  std::string read_error;
  std::unique_ptr<TIFF, TiffCloser> tiff;  // declared last: closed before the file
};

// A field of the open directory, or its default when the file does not give it.
template <typename T>
T field_defaulted(TIFF* tiff, ttag_t tag) {
  T value{};
  TIFFGetFieldDefaulted(tiff, tag, &value);
  return value;
}

}  // namespace engine::primitive
