#include "primitive/loaders/png_loader.hpp"

#include <fmt/format.h>
#include <png.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "primitive/loaders/decoded_bytes.hpp"
#include "primitive/loaders/read_ahead_file.hpp"

namespace engine::primitive {

struct PngLoader::Reader {
  // libpng reads front to back, in pieces as small as a chunk header.
  explicit Reader(ImageFile f)
      : file(std::move(f), ReadAheadFile::Access::Sequential, std::size_t{1} << 16) {}
  ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void note_error(const char* message) noexcept {
    if (!error.empty()) return;
    try {
      error = message;
    } catch (...) {
    }
  }
  // libpng names what is wrong with a header in warnings that end "in IHDR" and then fails
  // with the bare "Invalid IHDR data"; those warnings explain the error. Other warnings are
  // about chunks libpng skips and would only blur the message of a later error.
  void note_warning(const char* message) noexcept {
    if (std::strstr(message, "IHDR") == nullptr) return;
    try {
      if (!warnings.empty()) warnings += "; ";
      warnings += message;
    } catch (...) {
    }
  }
  // Copies `length` bytes of the file to `out`. On failure `read_failure` holds the reason and
  // the result is false.
  bool read(std::uint8_t* out, std::size_t length) noexcept {
    const auto count = file.read(out, length);
    if (!count) {
      try {
        read_failure = os_error_text(count.error());
      } catch (...) {
        read_failure = "read error";
      }
      return false;
    }
    if (*count != length) {
      read_failure = "unexpected end of file";
      return false;
    }
    return true;
  }

  ReadAheadFile file;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string error;
  std::string warnings;
  std::string read_failure;
  // The header as read and the output layout after the settings.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int output_color_type = 0;
  int output_bit_depth = 0;
  std::size_t row_bytes = 0;
  int passes = 1;
  // Bits of one pixel as the file stores it, before the output settings.
  int file_pixel_bits = 0;
};

namespace {

using Reader = PngLoader::Reader;

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  static_cast<Reader*>(png_get_error_ptr(png))->note_error(message);
  png_longjmp(png, 1);  // never back into libpng, which would print the message itself
}

void on_warning(png_structp png, png_const_charp message) {
  static_cast<Reader*>(png_get_error_ptr(png))->note_warning(message);
}

void on_read(png_structp png, png_bytep out, std::size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (!reader->read(out, length)) png_error(png, reader->read_failure.c_str());
}

// The two functions below hold the only setjmp. libpng may longjmp back to it from any call
// they make, so their frames hold nothing but trivially destructible values.

bool read_header(Reader* reader) {
  png_structp png = reader->png;
  png_infop info = reader->info;
  if (setjmp(png_jmpbuf(png))) return false;
  // Every ancillary chunk but tRNS is skipped unread: none of them changes the samples here,
  // and libpng would otherwise allocate and clear whatever length a text chunk claims.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  reader->file_pixel_bits = bit_depth * png_get_channels(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16) png_set_strip_16(png);  // keeps the high byte of every sample
  reader->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  reader->width = png_get_image_width(png, info);
  reader->height = png_get_image_height(png, info);
  reader->output_color_type = png_get_color_type(png, info);
  reader->output_bit_depth = png_get_bit_depth(png, info);
  reader->row_bytes = png_get_rowbytes(png, info);
  return true;
}

enum class RowsRead { All, Failed, Stopped };

// `stop` is a pointer: the token itself has a destructor.
RowsRead read_rows(Reader* reader, DecodedBytes* bytes, const std::stop_token* stop) {
  png_structp png = reader->png;
  if (setjmp(png_jmpbuf(png))) return RowsRead::Failed;
  // Interlaced files are read once per pass; every pass fills in more pixels of every row.
  for (int pass = 0; pass < reader->passes; ++pass) {
    for (std::uint32_t y = 0; y < reader->height; ++y) {
      if (stop->stop_requested()) return RowsRead::Stopped;
      const std::size_t row = std::size_t{y} * reader->row_bytes;
      png_read_row(png, bytes->ready_to(row + reader->row_bytes) + row, nullptr);
    }
  }
  return RowsRead::All;
}

}  // namespace

std::expected<std::unique_ptr<PngLoader>, LoadError> PngLoader::open(ImageFile file,
                                                                     DecodeLimits limits) {
  auto reader = std::make_unique<Reader>(std::move(file));
  reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader.get(), on_error, on_warning);
  if (reader->png == nullptr) return std::unexpected(LoadError::decoding_png("out of memory"));
  reader->info = png_create_info_struct(reader->png);
  if (reader->info == nullptr) return std::unexpected(LoadError::decoding_png("out of memory"));
  png_set_read_fn(reader->png, reader.get(), on_read);
  if (!read_header(reader.get())) {
    std::string text = reader->error.empty() ? "cannot read the PNG header" : reader->error;
    if (!reader->warnings.empty()) text += ": " + reader->warnings;
    return std::unexpected(LoadError::decoding_png(std::move(text)));
  }
  reader->warnings.clear();
  return std::unique_ptr<PngLoader>(new PngLoader(std::move(reader), limits));
}

std::optional<std::string> PngLoader::check_claim_fits_file() const {
  // The samples are zlib-compressed in the file.
  const std::optional<std::uint64_t> file_size = reader_->file.file().regular_size();
  if (!file_size) return std::nullopt;
  return check_data_fits_file(reader_->width, reader_->height,
                              static_cast<std::uint64_t>(reader_->file_pixel_bits), *file_size,
                              kZlibMaxExpansion);
}

PngLoader::PngLoader(std::unique_ptr<Reader> reader, DecodeLimits limits)
    : reader_(std::move(reader)), limits_(limits) {}

PngLoader::~PngLoader() = default;

ImageDimensions PngLoader::dimensions() const { return {reader_->width, reader_->height}; }

std::expected<ColorType, LoadError> PngLoader::color_type() {
  if (reader_->output_bit_depth == 8) {
    if (reader_->output_color_type == PNG_COLOR_TYPE_RGB) return ColorType::RGB;
    if (reader_->output_color_type == PNG_COLOR_TYPE_RGB_ALPHA) return ColorType::RGBA;
  }
  return std::unexpected(LoadError::unsupported_color_type());
}

std::expected<SharedImage, EngineError> PngLoader::decode(std::stop_token stop) {
  const auto type = color_type();
  if (!type) return std::unexpected(type.error());
  const std::size_t channels = channel_count(*type);
  if (reader_->row_bytes != std::uint64_t{reader_->width} * channels) {
    return std::unexpected(LoadError::unsupported_color_type());
  }
  if (auto refusal = check_decoded_size(reader_->width, reader_->height, channels, std::nullopt)) {
    return std::unexpected(LoadError::decoding_png(std::move(*refusal)));
  }
  // libpng's own row buffers: the stored row (up to 8 bytes a pixel) twice, for the filter.
  const std::uint64_t rows_working = std::uint64_t{reader_->width} * 8 * 2;
  if (auto fits = limits_.memory.admit(
          decoding_peak(reader_->width, reader_->height, channels, rows_working));
      !fits) {
    return std::unexpected(fits.error());
  }
  if (auto refusal = check_claim_fits_file()) {
    return std::unexpected(LoadError::decoding_png(std::move(*refusal)));
  }
  if (stop.stop_requested()) return std::unexpected(RuntimeError::cancelled());
  const std::uint64_t size = std::uint64_t{reader_->width} * reader_->height * channels;
  std::optional<DecodedBytes> bytes;
  try {
    bytes.emplace(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(LoadError::decoding_png(
        fmt::format("cannot allocate {} bytes for the decoded image", size)));
  }
  switch (read_rows(reader_.get(), &*bytes, &stop)) {
    case RowsRead::All:
      break;
    case RowsRead::Stopped:
      return std::unexpected(RuntimeError::cancelled());
    case RowsRead::Failed:
      return std::unexpected(LoadError::decoding_png(
          reader_->error.empty() ? std::string("cannot read the PNG image data") : reader_->error));
  }
  return std::make_shared<const ImageBuffer>(*type, reader_->width, reader_->height,
                                             std::move(*bytes).take());
}

}  // namespace engine::primitive
