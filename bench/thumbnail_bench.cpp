// Thumbnail time for a 4000 × 3000 image at width 256, by stage: resampling with colour
// conversion, Y'CbCr, AV1 encoding (colour, and alpha for the RGBA image), AVIF file writing and
// the data URI. Prints figures; asserts nothing.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>

#include "lib/thumbnail_data_uri.hpp"
#include "primitive/av1_encoder.hpp"
#include "primitive/avif_writer.hpp"
#include "primitive/thumbnail.hpp"
#include "primitive/thumbnail_frame.hpp"
#include "primitive/ycbcr_planes.hpp"

namespace {

using namespace engine::primitive;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A photograph-like image: smooth gradients with a little noise, and for RGBA a soft alpha edge.
SharedImage make_image(ColorType type, std::uint64_t width, std::uint64_t height) {
  const std::size_t channels = channel_count(type);
  std::vector<std::uint8_t> data(width * height * channels);
  std::mt19937 noise(1);
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      std::uint8_t* p = data.data() + (y * width + x) * channels;
      const int n = static_cast<int>(noise() % 9) - 4;
      p[0] = static_cast<std::uint8_t>(std::clamp<int>(x * 255 / width + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp<int>(y * 255 / height + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp<int>(((x + y) / 16) % 256 + n, 0, 255));
      if (channels == 4) {
        p[3] = type == ColorType::CMYK
                   ? static_cast<std::uint8_t>(x * 100 / width)
                   : static_cast<std::uint8_t>(std::min<std::uint64_t>(255, x * 512 / width));
      }
    }
  }
  return std::make_shared<const ImageBuffer>(type, width, height, std::move(data));
}

void run(const char* name, ColorType type) {
  const SharedImage image = make_image(type, 4000, 3000);
  const ThumbnailSize size = thumbnail_size(image->width(), image->height(), 256);

  auto start = Clock::now();
  auto frame = resample_to_srgb(*image, size);
  const double resample = ms_since(start);
  if (!frame) return;

  start = Clock::now();
  const YCbCrPlanes planes = to_ycbcr_planes(*frame, size.width, size.height);
  const double ycbcr = ms_since(start);

  start = Clock::now();
  auto color = encode_color_av1(planes);
  const double encode_color = ms_since(start);
  if (!color) return;

  std::optional<Av1Image> alpha;
  double encode_alpha = 0;
  if (planes.alpha_used) {
    start = Clock::now();
    auto encoded = encode_alpha_av1(planes);
    encode_alpha = ms_since(start);
    if (!encoded) return;
    alpha = std::move(*encoded);
  }

  start = Clock::now();
  const std::vector<std::uint8_t> avif =
      write_avif(*color, alpha ? &*alpha : nullptr, static_cast<std::uint32_t>(size.width),
                 static_cast<std::uint32_t>(size.height), 8);
  const double write = ms_since(start);

  start = Clock::now();
  const std::string uri = engine::thumbnail_data_uri(avif);
  const double data_uri = ms_since(start);

  std::printf(
      "%-5s 4000x3000 -> %llux%llu: resample+colour %8.1f ms | Y'CbCr %6.2f ms | encode colour "
      "%8.1f ms | encode alpha %8.1f ms | AVIF writing %6.3f ms | data URI %6.3f ms | total "
      "%8.1f ms | %zu bytes, %zu URI characters\n",
      name, static_cast<unsigned long long>(size.width),
      static_cast<unsigned long long>(size.height), resample, ycbcr, encode_color, encode_alpha,
      write, data_uri, resample + ycbcr + encode_color + encode_alpha + write + data_uri,
      avif.size(), uri.size());
}

}  // namespace

int main() {
  run("RGB", ColorType::RGB);
  run("RGBA", ColorType::RGBA);
  run("CMYK", ColorType::CMYK);

  // The whole call once more, as the engine worker makes it.
  const SharedImage image = make_image(ColorType::RGB, 4000, 3000);
  const auto start = Clock::now();
  auto avif = make_thumbnail(image, 256);
  std::printf("make_thumbnail RGB 4000x3000 at 256: %.1f ms, %zu bytes\n", ms_since(start),
              avif ? avif->size() : 0);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MB (the 4000x3000 source images included)\n",
              usage.ru_maxrss / 1024.0);
  return 0;
}
