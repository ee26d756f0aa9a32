#include "zvcontainer/preview.hpp"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <span>

#include "zvcontainer/head_images.hpp"
#include "zvcontainer/job_geometry.hpp"
#include "zvcontainer/metadata_reader.hpp"

namespace zvcontainer {
namespace {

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

// How one print position along a side divides between the picture pixels it overlaps: a pixel
// is 1/scale positions long (at least one, as a picture has no more pixels than dots), so a
// position lies in one pixel or across the border of two.
struct Share {
  std::uint32_t pixel;
  double first;   // the part of the position in `pixel`
  double second;  // the part in `pixel` + 1
};

std::vector<Share> shares(std::uint64_t positions, std::uint32_t pixels) {
  std::vector<Share> out(positions);
  const double scale = static_cast<double>(pixels) / static_cast<double>(positions);
  for (std::uint64_t i = 0; i < positions; ++i) {
    const double start = static_cast<double>(i) * scale;
    const double end = static_cast<double>(i + 1) * scale;
    const auto pixel = std::min<std::uint32_t>(static_cast<std::uint32_t>(start), pixels - 1);
    const double border = static_cast<double>(pixel + 1);
    const double first = end <= border || pixel + 1 >= pixels ? end - start : border - start;
    out[i] = {pixel, first, end - start - first};
  }
  return out;
}

// Adds the dots of the head file that prints `ink` to that ink's coverage plane (one value per
// picture pixel), and counts them, or the ones without a place in the print, in `picture`.
std::expected<void, ReadError> add_head_coverage(const Container& container, std::size_t ink,
                                                 const zorvane::JobMetadata& metadata,
                                                 const JobGeometry& geometry,
                                                 std::span<const Share> column_share,
                                                 std::span<const Share> row_share, double* plane,
                                                 PreviewImage& picture) {
  const std::uint32_t out_w = picture.width;
  const std::uint64_t job_width = picture.job_width;
  const ContainerEntryInfo* entry = container.find(kHeadFileOfInk[ink]);
  if (!entry) {
    return std::unexpected(ReadError::in_entry(std::string(kHeadFileOfInk[ink]), std::nullopt,
                                               "expected this entry, but the index has none"));
  }
  std::optional<std::uint64_t> swath;  // the swath whose columns are in `columns`
  engine::velmora::operations::NozzleColumns columns;
  HeadImages images(entry->name, metadata.height,
                    [&](std::uint64_t image, std::uint64_t y,
                        std::span<const std::uint8_t, HeadImages::kNozzleBytes> row) {
                      std::uint64_t set = 0;
                      for (std::uint8_t byte : row)
                        set += static_cast<std::uint64_t>(std::popcount(byte));
                      if (set == 0) return;
                      const std::optional<std::uint64_t> r = image < metadata.swath_count
                                                                 ? geometry.raster_row(image, y)
                                                                 : std::nullopt;
                      if (!r) {
                        picture.stray_dots += set;
                        return;
                      }
                      if (swath != image) {
                        columns = geometry.columns(image);
                        swath = image;
                      }
                      const Share& row_part = row_share[*r];
                      double* line = plane + static_cast<std::size_t>(row_part.pixel) * out_w;
                      for (std::size_t j = 0; j < engine::velmora::kHeadNozzles; ++j) {
                        if (((row[j / 8] >> (j % 8)) & 1) == 0) continue;
                        const std::uint64_t x = columns.column[j];
                        if (!columns.active[j] || x >= job_width) {
                          ++picture.stray_dots;
                          continue;
                        }
                        const Share& column_part = column_share[x];
                        double* at = line + column_part.pixel;
                        at[0] += column_part.first * row_part.first;
                        if (column_part.second > 0) at[1] += column_part.second * row_part.first;
                        if (row_part.second > 0) {
                          at[out_w] += column_part.first * row_part.second;
                          if (column_part.second > 0)
                            at[out_w + 1] += column_part.second * row_part.second;
                        }
                        ++picture.dots;
                      }
                    });
  auto size = container.decode(
      *entry, [&](std::span<const std::byte> piece) { return images.feed(piece); });
  if (!size) return std::unexpected(size.error());
  auto count = images.finish();
  if (!count) return std::unexpected(count.error());
  if (*count != metadata.swath_count) {
    return std::unexpected(ReadError::in_entry(
        entry->name, std::nullopt,
        fmt::format("expected {} images, one per swath as metadata.json says, found {}",
                    metadata.swath_count, *count)));
  }
  return {};
}

// Turns the coverages (`cover`: one plane per ink, in ink order) into the picture's colours, row
// by row: through the soft proof, or as the plain ink picture.
void colour_picture(const std::vector<double>& cover, const PreviewOptions& options,
                    PreviewImage& picture) {
  const std::size_t out_w = picture.width;
  const std::size_t out_h = picture.height;
  const std::size_t pixels = out_w * out_h;
  picture.rgb.resize(3 * pixels);
  // The coverages in ink order per pixel, at most 1 (rounding may overshoot a full
  // pixel a little), then their colour.
  std::vector<float> row_cover(4 * out_w);
  for (std::size_t py = 0; py < out_h; ++py) {
    for (std::size_t px = 0; px < out_w; ++px) {
      for (std::size_t ink = 0; ink < 4; ++ink) {
        row_cover[4 * px + ink] =
            static_cast<float>(std::min(1.0, cover[ink * pixels + py * out_w + px]));
      }
    }
    const std::span<std::uint8_t> rgb(picture.rgb.data() + 3 * py * out_w, 3 * out_w);
    if (options.proof != nullptr) {
      options.proof->convert(row_cover, rgb);
      continue;
    }
    // The plain ink picture: ideal inks drawn subtractively on white paper.
    for (std::size_t px = 0; px < out_w; ++px) {
      const float* c = &row_cover[4 * px];
      const float paper = 1.0f - c[3];
      rgb[3 * px + 0] = static_cast<std::uint8_t>(255.0f * ((1.0f - c[0]) * paper));
      rgb[3 * px + 1] = static_cast<std::uint8_t>(255.0f * ((1.0f - c[1]) * paper));
      rgb[3 * px + 2] = static_cast<std::uint8_t>(255.0f * ((1.0f - c[2]) * paper));
    }
  }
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
  picture.bidirectional = metadata->bidirectional;
  const auto [out_w, out_h] =
      picture_size(picture.job_width, picture.raster_height, metadata->x_dpi, metadata->y_dpi,
                   std::max<std::uint32_t>(options.max_size, 1));
  picture.width = out_w;
  picture.height = out_h;
  const std::size_t pixels = static_cast<std::size_t>(out_w) * out_h;
  // Ink coverage per ink and picture pixel: each pixel's footprint in the print is the same
  // area, and a dot adds the part of it that lies in the pixel, in pixel areas.
  std::vector<double> cover(4 * pixels, 0.0);
  const std::vector<Share> column_share = shares(picture.job_width, out_w);
  const std::vector<Share> row_share = shares(picture.raster_height, out_h);

  for (std::size_t ink = 0; ink < 4; ++ink) {
    auto added = add_head_coverage(container, ink, *metadata, *geometry, column_share, row_share,
                                   cover.data() + ink * pixels, picture);
    if (!added) return std::unexpected(added.error());
  }
  colour_picture(cover, options, picture);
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

}  // namespace zvcontainer
