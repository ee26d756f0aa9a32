#include "zvcontainer/preview.hpp"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "zvcontainer/head_images.hpp"
#include "zvcontainer/job_geometry.hpp"
#include "zvcontainer/metadata_reader.hpp"

namespace zorvane::inspect {
namespace {

constexpr std::uint64_t kMetadataLimit = 64ull << 20;

// Picture size for a print of `columns` × `rows` dots at `x_dpi` × `y_dpi`: the proportions
// of the print on paper, the longest side at most `max_size`, and no more pixels than dots
// along either side.
std::pair<std::uint32_t, std::uint32_t> picture_size(std::uint64_t columns, std::uint64_t rows,
                                                     std::int32_t x_dpi, std::int32_t y_dpi,
                                                     std::uint32_t max_size) {
  const double dpi_x = x_dpi > 0 ? x_dpi : 370.0;
  const double dpi_y = y_dpi > 0 ? y_dpi : 370.0;
  const double inch_x = static_cast<double>(columns) / dpi_x;
  const double inch_y = static_cast<double>(rows) / dpi_y;
  // Pixels per inch.
  const double scale =
      std::min({static_cast<double>(max_size) / std::max(inch_x, inch_y), dpi_x, dpi_y});
  const auto side = [&](double inches) {
    return static_cast<std::uint32_t>(
        std::clamp(std::round(inches * scale), 1.0, static_cast<double>(max_size)));
  };
  return {side(inch_x), side(inch_y)};
}

}  // namespace

std::expected<PreviewImage, ReadError> render_preview(const Container& container,
                                                      const PreviewOptions& options) {
  auto text = container.read_text(kMetadataEntry, kMetadataLimit);
  if (!text) return std::unexpected(text.error());
  auto metadata = read_job_metadata(*text);
  if (!metadata) return std::unexpected(metadata.error());
  auto geometry = JobGeometry::from(*metadata, options.voffset);
  if (!geometry) return std::unexpected(geometry.error());
  if (geometry->width() == 0 || geometry->raster_height() == 0) {
    return std::unexpected(
        ReadError::in_entry(std::string(kMetadataEntry), std::nullopt,
                            fmt::format("nothing to show: the job is {} x {} dots",
                                        geometry->width(), geometry->raster_height())));
  }

  PreviewImage picture;
  picture.job_width = geometry->width();
  picture.raster_height = geometry->raster_height();
  const auto [out_w, out_h] =
      picture_size(picture.job_width, picture.raster_height, metadata->x_dpi, metadata->y_dpi,
                   std::max<std::uint32_t>(options.max_size, 1));
  picture.width = out_w;
  picture.height = out_h;
  const std::size_t pixels = static_cast<std::size_t>(out_w) * out_h;
  // Dots per ink and picture pixel.
  std::vector<std::uint64_t> counts(4 * pixels, 0);
  const double to_px = static_cast<double>(out_w) / static_cast<double>(picture.job_width);
  const double to_py = static_cast<double>(out_h) / static_cast<double>(picture.raster_height);

  for (std::size_t ink = 0; ink < 4; ++ink) {
    const ContainerEntryInfo* entry = container.find(kHeadFileOfInk[ink]);
    if (!entry) {
      return std::unexpected(ReadError::in_entry(std::string(kHeadFileOfInk[ink]), std::nullopt,
                                                 "expected this entry, but the index has none"));
    }
    std::uint64_t* plane = counts.data() + ink * pixels;
    std::optional<std::uint64_t> swath;  // the swath whose columns are in `columns`
    engine::velmora::operations::NozzleColumns columns;
    HeadImages images(
        entry->name, metadata->height,
        [&](std::uint64_t image, std::uint64_t y,
            std::span<const std::uint8_t, HeadImages::kNozzleBytes> row) {
          std::uint64_t set = 0;
          for (std::uint8_t byte : row) set += static_cast<std::uint64_t>(std::popcount(byte));
          if (set == 0) return;
          const std::optional<std::uint64_t> r =
              image < metadata->swath_count ? geometry->raster_row(image, y) : std::nullopt;
          if (!r) {
            picture.stray_dots += set;
            return;
          }
          if (swath != image) {
            columns = geometry->columns(image);
            swath = image;
          }
          const auto py = std::min<std::uint64_t>(
              static_cast<std::uint64_t>(static_cast<double>(*r) * to_py), out_h - 1);
          std::uint64_t* line = plane + py * out_w;
          for (std::size_t j = 0; j < engine::velmora::kHeadNozzles; ++j) {
            if (((row[j / 8] >> (j % 8)) & 1) == 0) continue;
            const std::uint64_t x = columns.column[j];
            if (!columns.active[j] || x >= picture.job_width) {
              ++picture.stray_dots;
              continue;
            }
            const auto px = std::min<std::uint64_t>(
                static_cast<std::uint64_t>(static_cast<double>(x) * to_px), out_w - 1);
            ++line[px];
            ++picture.dots;
          }
        });
    auto size = container.decode(
        *entry, [&](std::span<const std::byte> piece) { return images.feed(piece); });
    if (!size) return std::unexpected(size.error());
    auto count = images.finish();
    if (!count) return std::unexpected(count.error());
    if (*count != metadata->swath_count) {
      return std::unexpected(ReadError::in_entry(
          entry->name, std::nullopt,
          fmt::format("expected {} images, one per swath as metadata.json says, found {}",
                      metadata->swath_count, *count)));
    }
  }

  // Ink coverage of each picture pixel (dots over the print positions it spans, at most 1),
  // drawn subtractively on white paper.
  const float area = static_cast<float>((static_cast<double>(picture.job_width) / out_w) *
                                        (static_cast<double>(picture.raster_height) / out_h));
  picture.rgb.resize(3 * pixels);
  for (std::size_t p = 0; p < pixels; ++p) {
    float cover[4];
    for (std::size_t ink = 0; ink < 4; ++ink) {
      cover[ink] = std::min(1.0f, static_cast<float>(counts[ink * pixels + p]) / area);
    }
    const float paper = 1.0f - cover[3];
    picture.rgb[3 * p + 0] = static_cast<std::uint8_t>(255.0f * ((1.0f - cover[0]) * paper));
    picture.rgb[3 * p + 1] = static_cast<std::uint8_t>(255.0f * ((1.0f - cover[1]) * paper));
    picture.rgb[3 * p + 2] = static_cast<std::uint8_t>(255.0f * ((1.0f - cover[2]) * paper));
  }
  return picture;
}

std::expected<void, std::string> write_png(const std::filesystem::path& path,
                                           const PreviewImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;
  if (png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr) == 0) {
    std::string message = png.message;
    png_image_free(&png);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace zorvane::inspect
