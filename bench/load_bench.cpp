// Decode throughput of load_image against the bare libtiff and libpng decode of the same
// files, in the same run. Writes a large RGB image (10,000 × 10,000 by default) as an
// uncompressed TIFF, an LZW TIFF and a PNG with the libraries themselves, then times each
// decode several times with a warm page cache and prints the best time of each and the ratio.
//
//   load_bench [size in pixels per side] [directory for the files]
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "primitive/loaders/load_image.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A photo-like picture: smooth gradients with a little noise, so that LZW and Deflate find
// some but not all redundancy.
std::vector<std::uint8_t> picture_row(std::uint32_t width, std::uint32_t y, std::uint32_t& seed) {
  std::vector<std::uint8_t> row(std::size_t{width} * 3);
  for (std::uint32_t x = 0; x < width; ++x) {
    // One xorshift32 step. The state must start non-zero, since zero would map to itself and the
    // noise would vanish. It is passed by reference, so each row continues the sequence instead of
    // repeating the noise of the row before.
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    const std::uint32_t noise = seed & 7;
    // The 255ull makes the product 64-bit, so it cannot overflow for large widths. The mask lets
    // noise wrap past white: with width 10000, x = 9999 gives 254, and noise 7 makes 261, stored
    // as 5.
    row[x * 3] = static_cast<std::uint8_t>((x * 255ull / width + noise) & 0xFF);
    // Dividing y by the width works because the pictures are square, which keeps y below width.
    row[x * 3 + 1] = static_cast<std::uint8_t>((y * 255ull / width + noise) & 0xFF);
    row[x * 3 + 2] = static_cast<std::uint8_t>(((x + y) / 64 + noise) & 0xFF);
  }
  return row;
}

// Writes the square test picture one scanline at a time, so memory use stays at about one row
// whatever the size. A failure to open or write ends the process.
void write_tiff(const std::string& path, std::uint32_t size, std::uint16_t compression) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) std::exit(1);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, size);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, size);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
  // The predictor stores differences between neighbouring pixels, which turns smooth gradients
  // into small repeating values that LZW packs better. The tag belongs to the codec, so the
  // compression must be set before it.
  if (compression == COMPRESSION_LZW) TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // The default is worked out from the scanline size, so the width, sample depth and sample count
  // have to be set by now.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  // write_png starts from the same seed, so all three files hold identical pixels and differ only
  // in encoding.
  std::uint32_t seed = 2463534242u;
  for (std::uint32_t y = 0; y < size; ++y) {
    auto row = picture_row(size, y, seed);
    if (TIFFWriteScanline(tiff, row.data(), y, 0) < 0) std::exit(1);
  }
  TIFFClose(tiff);
}

void write_png(const std::string& path, std::uint32_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this setjmp, which then returns non-zero and ends the
  // process. The null tests come first because png_jmpbuf needs a valid png.
  if (file == nullptr || png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) std::exit(1);
  png_init_io(png, file);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::uint32_t seed = 2463534242u;
  for (std::uint32_t y = 0; y < size; ++y) {
    auto row = picture_row(size, y, seed);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// The least that libtiff needs to decode the file into one buffer.
std::size_t bare_tiff(const std::string& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  std::uint32_t width = 0, height = 0, rows_per_strip = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  // If the tag is absent, libtiff supplies the largest 32-bit value, and the minimum taken in the
  // loop then reads the whole image as one strip.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // Assumes 8-bit interleaved RGB, the layout write_tiff produces.
  const std::size_t row_bytes = std::size_t{width} * 3;
  // The vector zero-fills the buffer before decoding, and that cost is part of the bare time.
  std::vector<std::uint8_t> data(row_bytes * height);
  for (std::uint32_t row = 0; row < height; row += rows_per_strip) {
    // The last strip may be shorter: 10 rows in strips of 4 are read as 4, 4 and 2.
    const std::uint32_t rows = std::min(rows_per_strip, height - row);
    if (TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, row, 0), data.data() + row * row_bytes,
                             static_cast<tmsize_t>(rows * row_bytes)) < 0) {
      std::exit(1);
    }
  }
  TIFFClose(tiff);
  return data.size();
}

// The least that libpng needs to decode the file into one buffer.
std::size_t bare_png(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (file == nullptr || png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) std::exit(1);
  png_init_io(png, file);
  png_read_info(png, info);
  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<std::uint8_t> data(row_bytes * height);
  std::vector<png_bytep> rows(height);
  // The row pointers lead straight into the one buffer, so libpng decodes in place with no copy
  // afterwards. data must not be resized while they are in use.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = data.data() + y * row_bytes;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  (void)width;
  return data.size();
}

// Returns only the decoded size, like the bare decoders, so best_of can time all of them through
// one signature.
std::size_t ours(const std::string& path) {
  auto loaded = engine::primitive::load_image(path);
  if (!loaded) {
    std::fprintf(stderr, "load_image: %s\n", loaded.error().to_string().c_str());
    std::exit(1);
  }
  return loaded->image->data().size();
}

// Counts the calling thread alone; work that a decoder handed to another thread would show in the
// wall time but not here.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Timing {
  // Both start far above any real time, so the first measurement replaces them.
  double wall = 1e30;  // best elapsed time
  double cpu = 1e30;   // best processor time of this thread: less disturbed by other processes
};

// The two minima are kept independently, so the best wall time and the best processor time may
// come from different runs. A decode that yields no bytes ends the process.
Timing best_of(const std::function<std::size_t()>& decode, int runs) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    const std::size_t bytes = decode();
    best.cpu = std::min(best.cpu, thread_cpu_seconds() - cpu_start);
    best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - start).count());
    if (bytes == 0) std::exit(1);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t size = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 10000;
  const std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(size);
  const std::string plain = (dir / ("load_bench_" + tag + ".tif")).string();
  const std::string lzw = (dir / ("load_bench_" + tag + "_lzw.tif")).string();
  const std::string png = (dir / ("load_bench_" + tag + ".png")).string();
  TIFFSetWarningHandler(nullptr);
  // Existing files are reused, and their names carry only the size. After changing picture_row or
  // a writer, delete the old files or the benchmark keeps measuring them.
  if (!std::filesystem::exists(plain)) write_tiff(plain, size, COMPRESSION_NONE);
  if (!std::filesystem::exists(lzw)) write_tiff(lzw, size, COMPRESSION_LZW);
  if (!std::filesystem::exists(png)) write_png(png, size);

  // The cast comes first, so the product is computed in double and cannot overflow 32 bits: 10000
  // gives 300 MB.
  const double megabytes = static_cast<double>(size) * size * 3 / 1e6;
  std::printf("decoded image: %u x %u RGB, %.0f MB, page cache warm\n", size, size, megabytes);
  std::printf("%-22s %8s | %8s %8s %7s | %8s %8s %7s | %9s\n", "file", "file MB", "bare s",
              "load s", "ratio", "bare cpu", "load cpu", "ratio", "load MB/s");
  struct Case {
    const char* name;
    std::string path;
    // The lambdas below capture the path strings by reference, so those must outlive the cases.
    std::function<std::size_t()> bare;
  };
  const Case cases[] = {
      {"TIFF uncompressed", plain, [&] { return bare_tiff(plain); }},
      {"TIFF LZW + predictor", lzw, [&] { return bare_tiff(lzw); }},
      {"PNG", png, [&] { return bare_png(png); }},
  };
  for (const auto& c : cases) {
    c.bare();  // warm the page cache
    ours(c.path);
    // Interleaved, so that a change of load on the machine hits both alike.
    Timing bare, loaded;
    for (int round = 0; round < 5; ++round) {
      // One run per call, because the repetition happens in the surrounding loop, where the two
      // decoders alternate.
      const Timing b = best_of(c.bare, 1);
      const Timing l = best_of([&] { return ours(c.path); }, 1);
      bare = {std::min(bare.wall, b.wall), std::min(bare.cpu, b.cpu)};
      loaded = {std::min(loaded.wall, l.wall), std::min(loaded.cpu, l.cpu)};
    }
    // The throughput divides the decoded size, not the file size, by the best load time, so the
    // three formats compare directly: 300 MB in 0.5 s prints 600.
    std::printf("%-22s %8.1f | %8.3f %8.3f %7.3f | %8.3f %8.3f %7.3f | %9.1f\n", c.name,
                static_cast<double>(std::filesystem::file_size(c.path)) / 1e6, bare.wall,
                loaded.wall, loaded.wall / bare.wall, bare.cpu, loaded.cpu, loaded.cpu / bare.cpu,
                megabytes / loaded.wall);
  }
  std::printf(
      "ratio = load_image / bare library decode, best of 5 interleaved runs (1.000: no "
      "overhead); cpu = processor time of the decoding thread\n");
  return 0;
}
