/*
 * Feeds libtiff from a ReadAheadFile through client callbacks and keeps its error messages for the
 * caller. open() gives libtiff this object's address both as client data for the I/O callbacks and
 * as user data for the message handlers, so the object must stay where it is while `tiff` is open.
 * Reads pass through read_proc to read(), which leaves a failure's system text in read_error,
 * while libtiff's own messages reach last_error through capture_error. error() joins the two texts
 * and empties both.
 */
#include "primitive/loaders/tiff_handle.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

namespace engine::primitive {
namespace {

// libtiff asks for every strip or tile on its own, and they are often a few kilobytes.
constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;

struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// vsnprintf cuts a message that does not fit after 1023 characters and still terminates it.
int capture_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  char message[1024];
  std::vsnprintf(message, sizeof message, format, args);
  static_cast<TiffHandle*>(user_data)->note_error(module, message);
  return 1;  // handled: libtiff calls no process-wide handler
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Messages that libtiff reports without a handle would go to the process-wide handlers, whose
// default prints to the error stream; there are none in this process.
void silence_process_wide_handlers() {
  static std::once_flag once;
  // The handlers are globals of libtiff, and handles may be constructed on several threads, hence
  // the once flag.
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

tmsize_t read_proc(thandle_t client, void* buffer, tmsize_t size) {
  if (size < 0) return -1;
  return static_cast<TiffHandle*>(client)->read(buffer, static_cast<std::size_t>(size));
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t client, toff_t offset, int whence) {
  auto* handle = static_cast<TiffHandle*>(client);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = handle->file.position();
  if (whence == SEEK_END) {
    struct stat info {};
    if (::fstat(handle->file.file().fd(), &info) != 0) return static_cast<toff_t>(-1);
    base = static_cast<std::uint64_t>(info.st_size);
  }
  // Offsets are unsigned here; libtiff never seeks before the start.
  std::uint64_t target = 0;
  // SEEK_SET leaves `base` at 0. A sum that wraps is refused: from position 100, an offset of 2^64
  // - 10 overflows and gives -1. The second test keeps the target within off_t, the signed type of
  // file offsets.
  if (__builtin_add_overflow(base, offset, &target) ||
      target > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return static_cast<toff_t>(-1);
  }
  handle->file.seek(target);
  return target;
}

int close_proc(thandle_t) { return 0; }  // the ImageFile closes the descriptor

toff_t size_proc(thandle_t client) {
  struct stat info {};
  if (::fstat(static_cast<TiffHandle*>(client)->file.file().fd(), &info) != 0) return 0;
  return static_cast<toff_t>(info.st_size);
}

// No mapping: a mapped file that shrinks while it is read faults the process.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

}  // namespace

TiffHandle::TiffHandle(ImageFile f)
    : file(std::move(f), ReadAheadFile::Access::Positional, kReadAheadBytes) {
  silence_process_wide_handlers();
}

std::expected<void, LoadError> TiffHandle::open(const std::string& name,
                                                std::uint64_t max_single_allocation) {
  // libtiff copies the settings into the handle it opens, so the options can be freed on every
  // return from here.
  const std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return std::unexpected(LoadError::decoding_tiff("out of memory"));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), capture_error, this);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, this);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(max_single_allocation));
  tiff.reset(TIFFClientOpenExt(name.c_str(), "r", this, read_proc, write_proc, seek_proc,
                               close_proc, size_proc, map_proc, unmap_proc, options.get()));
  if (!tiff) return std::unexpected(error("the file holds no readable image directory"));
  return {};
}

void TiffHandle::note_error(const char* module, const char* message) noexcept {
  // libtiff's C code gets here through capture_error, and an exception must not unwind through its
  // frames. If building the text throws, the earlier message stays.
  try {
    last_error = (module != nullptr && *module != '\0') ? fmt::format("{}: {}", module, message)
                                                        : std::string(message);
  } catch (...) {
  }
}

LoadError TiffHandle::error(std::string fallback) {
  // For example, "TIFFFillStrip: Read error" with a read_error of "Input/output error" gives
  // "TIFFFillStrip: Read error (Input/output error)". The moved-from last_error has an unspecified
  // value until clear_errors() empties it.
  std::string text = last_error.empty() ? std::move(fallback) : std::move(last_error);
  if (!read_error.empty()) text += " (" + read_error + ")";
  clear_errors();
  return LoadError::decoding_tiff(std::move(text));
}

void TiffHandle::clear_errors() {
  last_error.clear();
  read_error.clear();
}

tmsize_t TiffHandle::read(void* out, std::size_t size) noexcept {
  const auto count = file.read(out, size);
  if (!count) {
    try {
      read_error = os_error_text(count.error());
    } catch (...) {
    }
    return -1;
  }
  return static_cast<tmsize_t>(*count);
}

}  // namespace engine::primitive
