#include "primitive/loaders/tiff_loader.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace engine::primitive {

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

struct TiffLoader::Handle {
  explicit Handle(ImageFile f) : file(std::move(f)) {}

  // Records libtiff's latest error message. libtiff reports some errors that it then ignores
  // (an unreadable private tag, say) and reports the one that ends an operation last, as it
  // returns from it; so the latest message is the one that explains a failure.
  void note_error(const char* module, const char* message) noexcept {
    try {
      last_error = (module != nullptr && *module != '\0') ? fmt::format("{}: {}", module, message)
                                                          : std::string(message);
    } catch (...) {
    }
  }
  // The message of a failed operation: libtiff's latest, or `fallback` when it gave none,
  // followed by the system's text of a failed read. Clears both for the next operation.
  LoadError error(std::string fallback) {
    std::string text = last_error.empty() ? std::move(fallback) : std::move(last_error);
    if (!read_error.empty()) text += " (" + read_error + ")";
    clear_errors();
    return LoadError::decoding_tiff(std::move(text));
  }
  void clear_errors() {
    last_error.clear();
    read_error.clear();
  }

  // Reads at the current position through a read-ahead window: libtiff asks for every strip
  // or tile on its own, and they are often a few kilobytes. Returns the bytes read, fewer at
  // the end of the file, or -1 after a read error, whose system text is kept for the message.
  tmsize_t read(void* out, std::size_t size) noexcept {
    auto* target = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < size) {
      if (position >= window_start && position - window_start < window_size) {
        const std::size_t offset = position - window_start;
        const std::size_t take = std::min(size - done, window_size - offset);
        std::memcpy(target + done, window.data() + offset, take);
        done += take;
        position += take;
        continue;
      }
      // Large requests bypass the window.
      const bool direct = size - done >= window.size();
      std::uint8_t* into = direct ? target + done : window.data();
      const ssize_t n = ::pread(file.fd(), into, direct ? size - done : window.size(),
                                static_cast<off_t>(position));
      if (n < 0) {
        if (errno == EINTR) continue;
        try {
          read_error = os_error_text(errno);
        } catch (...) {
        }
        return -1;
      }
      if (n == 0) break;
      if (direct) {
        done += static_cast<std::size_t>(n);
        position += static_cast<std::uint64_t>(n);
      } else {
        window_start = position;
        window_size = static_cast<std::size_t>(n);
      }
    }
    return static_cast<tmsize_t>(done);
  }

  ImageFile file;
  std::string last_error;
  std::string read_error;
  std::uint64_t position = 0;
  std::vector<std::uint8_t> window = std::vector<std::uint8_t>(1 << 20);
  std::uint64_t window_start = 0;
  std::size_t window_size = 0;
  std::unique_ptr<TIFF, TiffCloser> tiff;  // declared last: closed before the file
};

namespace {

using Handle = TiffLoader::Handle;

int capture_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  char message[1024];
  std::vsnprintf(message, sizeof message, format, args);
  static_cast<Handle*>(user_data)->note_error(module, message);
  return 1;  // handled: libtiff calls no process-wide handler
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Messages that libtiff reports without a handle would go to the process-wide handlers, whose
// default prints to the error stream; there are none in this process.
void silence_process_wide_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

tmsize_t read_proc(thandle_t client, void* buffer, tmsize_t size) {
  if (size < 0) return -1;
  return static_cast<Handle*>(client)->read(buffer, static_cast<std::size_t>(size));
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t client, toff_t offset, int whence) {
  auto* handle = static_cast<Handle*>(client);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = handle->position;
  if (whence == SEEK_END) {
    struct stat info {};
    if (::fstat(handle->file.fd(), &info) != 0) return static_cast<toff_t>(-1);
    base = static_cast<std::uint64_t>(info.st_size);
  }
  // Offsets are unsigned here; libtiff never seeks before the start.
  std::uint64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) ||
      target > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return static_cast<toff_t>(-1);
  }
  handle->position = target;
  return target;
}

int close_proc(thandle_t) { return 0; }  // the ImageFile closes the descriptor

toff_t size_proc(thandle_t client) {
  struct stat info {};
  if (::fstat(static_cast<Handle*>(client)->file.fd(), &info) != 0) return 0;
  return static_cast<toff_t>(info.st_size);
}

// No mapping: a mapped file that shrinks while it is read faults the process.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Reads up to `size` bytes at `offset`; returns how many were read.
std::size_t read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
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

// Looks at the raw entries of the first directory, before libtiff reads their values, and
// names the first entry whose value data exceeds `limit`. Files whose header or directory
// cannot be read here are left to libtiff, which reports them itself.
std::optional<std::string> oversized_directory_entry(int fd, std::uint64_t limit) {
  unsigned char header[16];
  const std::size_t header_size = read_at(fd, header, sizeof header, 0);
  if (header_size < 8) return std::nullopt;
  const bool little = header[0] == 'I' && header[1] == 'I';
  if (!little && !(header[0] == 'M' && header[1] == 'M')) return std::nullopt;
  auto value = [little](const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const int shift = 8 * (little ? i : bytes - 1 - i);
      v |= static_cast<std::uint64_t>(p[i]) << shift;
    }
    return v;
  };
  const std::uint64_t version = value(header + 2, 2);
  bool big = false;
  std::uint64_t offset = 0;
  if (version == 42) {
    offset = value(header + 4, 4);
  } else if (version == 43 && header_size == 16 && value(header + 4, 2) == 8) {
    big = true;
    offset = value(header + 8, 8);
  } else {
    return std::nullopt;
  }
  unsigned char count_bytes[8];
  const int count_size = big ? 8 : 2;
  if (read_at(fd, count_bytes, count_size, offset) != static_cast<std::size_t>(count_size)) {
    return std::nullopt;
  }
  const std::uint64_t count = value(count_bytes, count_size);
  if (big && count > 4096) return std::nullopt;  // libtiff refuses such a directory itself
  const std::size_t entry_size = big ? 20 : 12;
  std::vector<unsigned char> entries(count * entry_size);
  const std::size_t got = read_at(fd, entries.data(), entries.size(), offset + count_size);
  for (std::size_t at = 0; at + entry_size <= got; at += entry_size) {
    const unsigned char* entry = entries.data() + at;
    const auto tag = value(entry, 2);
    const std::uint64_t size = type_size(static_cast<std::uint16_t>(value(entry + 2, 2)));
    const std::uint64_t values = value(entry + 4, big ? 8 : 4);
    std::uint64_t bytes = 0;
    if (size == 0) continue;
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

template <typename T>
T field_defaulted(TIFF* tiff, ttag_t tag) {
  T value{};
  TIFFGetFieldDefaulted(tiff, tag, &value);
  return value;
}

}  // namespace

std::expected<std::unique_ptr<TiffLoader>, LoadError> TiffLoader::open(ImageFile file,
                                                                       const std::string& name,
                                                                       DecodeLimits limits) {
  silence_process_wide_handlers();
  auto handle = std::make_unique<Handle>(std::move(file));
  if (auto refusal = oversized_directory_entry(handle->file.fd(), limits.directory_entry)) {
    return std::unexpected(LoadError::decoding_tiff(std::move(*refusal)));
  }
  const std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return std::unexpected(LoadError::decoding_tiff("out of memory"));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), capture_error, handle.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, handle.get());
  // libtiff's own bound on any one allocation it makes: nothing it needs on our behalf is
  // larger than one strip or tile.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(limits.strip_or_tile));
  handle->tiff.reset(TIFFClientOpenExt(name.c_str(), "r", handle.get(), read_proc, write_proc,
                                       seek_proc, close_proc, size_proc, map_proc, unmap_proc,
                                       options.get()));
  if (!handle->tiff)
    return std::unexpected(handle->error("the file holds no readable image directory"));
  TIFF* tiff = handle->tiff.get();
  // JPEG-compressed YCbCr data is handed out as RGB by the JPEG codec itself.
  if (field_defaulted<std::uint16_t>(tiff, TIFFTAG_COMPRESSION) == COMPRESSION_JPEG &&
      field_defaulted<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC) == PHOTOMETRIC_YCBCR) {
    if (!TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
      return std::unexpected(handle->error("cannot convert JPEG YCbCr data to RGB"));
    }
  }
  handle->clear_errors();
  return std::unique_ptr<TiffLoader>(new TiffLoader(std::move(handle), limits));
}

TiffLoader::TiffLoader(std::unique_ptr<Handle> handle, DecodeLimits limits)
    : handle_(std::move(handle)), limits_(limits) {}

TiffLoader::~TiffLoader() = default;

ImageDimensions TiffLoader::dimensions() const {
  TIFF* tiff = handle_->tiff.get();
  return {field_defaulted<std::uint32_t>(tiff, TIFFTAG_IMAGEWIDTH),
          field_defaulted<std::uint32_t>(tiff, TIFFTAG_IMAGELENGTH)};
}

std::expected<ColorType, LoadError> TiffLoader::color_type() {
  TIFF* tiff = handle_->tiff.get();
  std::uint16_t photometric = 0;
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) {
    return std::unexpected(handle_->error("the image has no PhotometricInterpretation"));
  }
  const auto samples = field_defaulted<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL);
  const auto bits = field_defaulted<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE);
  const auto format = field_defaulted<std::uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT);
  const auto compression = field_defaulted<std::uint16_t>(tiff, TIFFTAG_COMPRESSION);

  // Colour layout first, bit depth second.
  std::optional<ColorType> type;
  if (photometric == PHOTOMETRIC_RGB && samples == 3) type = ColorType::RGB;
  if (photometric == PHOTOMETRIC_RGB && samples == 4) type = ColorType::RGBA;
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && samples == 3) {
    type = ColorType::RGB;  // converted by the JPEG codec
  }
  if (photometric == PHOTOMETRIC_SEPARATED && samples == 4 &&
      field_defaulted<std::uint16_t>(tiff, TIFFTAG_INKSET) == INKSET_CMYK) {
    type = ColorType::CMYK;
  }
  if (!type) return std::unexpected(LoadError::unsupported_color_type());
  if (bits != 8) return std::unexpected(LoadError::unsupported_bit_depth());
  // Eight-bit samples that are not unsigned bytes (signed or floating point) are not ours.
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
    return std::unexpected(LoadError::unsupported_color_type());
  }
  return *type;
}

namespace {

// Reads the strips or tiles of one TIFF image into `data` (width × height × channels bytes).
class TiffReader {
 public:
  TiffReader(Handle& handle, const DecodeLimits& limits, std::uint32_t width, std::uint32_t height,
             std::size_t channels, std::uint8_t* data)
      : handle_(handle),
        tiff_(handle.tiff.get()),
        limits_(limits),
        width_(width),
        height_(height),
        channels_(channels),
        data_(data),
        separate_(field_defaulted<std::uint16_t>(tiff_, TIFFTAG_PLANARCONFIG) ==
                  PLANARCONFIG_SEPARATE) {}

  std::expected<void, LoadError> read() {
    return TIFFIsTiled(tiff_) ? read_tiles() : read_strips();
  }

 private:
  // Bytes of one plane's row: all channels when contiguous, one when planes are separate.
  std::uint64_t plane_channels() const { return separate_ ? 1 : channels_; }

  std::expected<void, LoadError> check_raw_size(std::uint32_t strile, const char* what) {
    int failed = 0;
    const std::uint64_t raw = TIFFGetStrileByteCountWithErr(tiff_, strile, &failed);
    if (failed)
      return std::unexpected(
          handle_.error(fmt::format("cannot read the size of {} {}", what, strile)));
    if (raw > limits_.strip_or_tile) {
      return std::unexpected(LoadError::decoding_tiff(fmt::format(
          "{} {} holds {} bytes before decompression, more than the strip or tile limit of {} "
          "bytes",
          what, strile, raw, limits_.strip_or_tile)));
    }
    return {};
  }

  std::expected<void, LoadError> read_strips() {
    if (TIFFScanlineSize64(tiff_) != width_ * plane_channels()) {
      return std::unexpected(LoadError::unsupported_color_type());
    }
    std::uint64_t rows_per_strip = field_defaulted<std::uint32_t>(tiff_, TIFFTAG_ROWSPERSTRIP);
    if (rows_per_strip == 0 || rows_per_strip > height_) rows_per_strip = height_;
    const std::uint64_t row_bytes = std::uint64_t{width_} * channels_;
    std::vector<std::uint8_t> plane;
    if (separate_) plane.resize(rows_per_strip * width_);
    for (std::uint64_t row = 0; row < height_; row += rows_per_strip) {
      const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, height_ - row);
      for (std::size_t c = 0; c < (separate_ ? channels_ : 1); ++c) {
        const std::uint32_t strip =
            TIFFComputeStrip(tiff_, static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(c));
        if (auto ok = check_raw_size(strip, "strip"); !ok) return ok;
        std::uint8_t* target = separate_ ? plane.data() : data_ + row * row_bytes;
        const auto want = static_cast<tmsize_t>(rows * width_ * plane_channels());
        if (TIFFReadEncodedStrip(tiff_, strip, target, want) != want) {
          return std::unexpected(handle_.error(fmt::format("cannot read strip {}", strip)));
        }
        if (separate_) {
          std::uint8_t* out = data_ + row * row_bytes + c;
          for (std::uint64_t i = 0; i < rows * width_; ++i) out[i * channels_] = plane[i];
        }
      }
    }
    return {};
  }

  std::expected<void, LoadError> read_tiles() {
    const auto tile_width = field_defaulted<std::uint32_t>(tiff_, TIFFTAG_TILEWIDTH);
    const auto tile_height = field_defaulted<std::uint32_t>(tiff_, TIFFTAG_TILELENGTH);
    if (tile_width == 0 || tile_height == 0) {
      return std::unexpected(handle_.error("the image has a tile of zero size"));
    }
    const std::uint64_t tile_bytes = std::uint64_t{tile_width} * tile_height * plane_channels();
    if (TIFFTileSize64(tiff_) != tile_bytes) {
      return std::unexpected(LoadError::unsupported_color_type());
    }
    if (tile_bytes > limits_.strip_or_tile) {
      return std::unexpected(LoadError::decoding_tiff(
          fmt::format("a decoded tile of {} bytes is more than the strip or tile limit of {} bytes",
                      tile_bytes, limits_.strip_or_tile)));
    }
    std::vector<std::uint8_t> tile(tile_bytes);
    const std::uint64_t row_bytes = std::uint64_t{width_} * channels_;
    for (std::uint64_t y = 0; y < height_; y += tile_height) {
      const std::uint64_t rows = std::min<std::uint64_t>(tile_height, height_ - y);
      for (std::uint64_t x = 0; x < width_; x += tile_width) {
        const std::uint64_t columns = std::min<std::uint64_t>(tile_width, width_ - x);
        for (std::size_t c = 0; c < (separate_ ? channels_ : 1); ++c) {
          const std::uint32_t index =
              TIFFComputeTile(tiff_, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                              0, static_cast<std::uint16_t>(c));
          if (auto ok = check_raw_size(index, "tile"); !ok) return ok;
          if (TIFFReadEncodedTile(tiff_, index, tile.data(), static_cast<tmsize_t>(tile_bytes)) !=
              static_cast<tmsize_t>(tile_bytes)) {
            return std::unexpected(handle_.error(fmt::format("cannot read tile {}", index)));
          }
          for (std::uint64_t r = 0; r < rows; ++r) {
            std::uint8_t* out = data_ + (y + r) * row_bytes + x * channels_;
            const std::uint8_t* in = tile.data() + r * tile_width * plane_channels();
            if (separate_) {
              for (std::uint64_t i = 0; i < columns; ++i) out[i * channels_ + c] = in[i];
            } else {
              std::memcpy(out, in, columns * channels_);
            }
          }
        }
      }
    }
    return {};
  }

  Handle& handle_;
  TIFF* tiff_;
  const DecodeLimits& limits_;
  std::uint64_t width_;
  std::uint64_t height_;
  std::size_t channels_;
  std::uint8_t* data_;
  bool separate_;
};

}  // namespace

std::optional<std::string> TiffLoader::check_claim_fits_file(std::uint32_t width,
                                                             std::uint32_t height,
                                                             std::size_t channels) const {
  // The largest expansion of the compressions whose bound is known.
  std::uint64_t expansion = 0;
  switch (field_defaulted<std::uint16_t>(handle_->tiff.get(), TIFFTAG_COMPRESSION)) {
    case COMPRESSION_NONE:
      expansion = 1;
      break;
    case COMPRESSION_PACKBITS:
      expansion = 64;
      break;  // two bytes repeat one 128 times
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
      expansion = 1032;
      break;
    case COMPRESSION_LZW:
      expansion = 3641;
      break;  // a code of 9 bits or more: 4096 bytes
    default:
      return std::nullopt;
  }
  struct stat info {};
  if (::fstat(handle_->file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return check_data_fits_file(width, height, channels * 8, static_cast<std::uint64_t>(info.st_size),
                              expansion);
}

std::expected<SharedImage, LoadError> TiffLoader::decode() {
  const auto type = color_type();
  if (!type) return std::unexpected(type.error());
  const std::size_t channels = channel_count(*type);
  const auto [width, height] = dimensions();
  if (width == 0 || height == 0) {
    return std::unexpected(LoadError::decoding_tiff("the image has no pixels"));
  }
  if (auto refusal = check_decoded_size(width, height, channels, limits_.decoded_buffer,
                                        limits_.physical_memory)) {
    return std::unexpected(LoadError::decoding_tiff(std::move(*refusal)));
  }
  if (auto refusal = check_claim_fits_file(width, height, channels)) {
    return std::unexpected(LoadError::decoding_tiff(std::move(*refusal)));
  }
  std::vector<std::uint8_t> data;
  try {
    data.resize(std::uint64_t{width} * height * channels);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        LoadError::decoding_tiff(fmt::format("cannot allocate {} bytes for the decoded image",
                                             std::uint64_t{width} * height * channels)));
  }
  TiffReader reader(*handle_, limits_, width, height, channels, data.data());
  if (auto read = reader.read(); !read) return std::unexpected(read.error());
  return std::make_shared<const ImageBuffer>(*type, width, height, std::move(data));
}

}  // namespace engine::primitive
