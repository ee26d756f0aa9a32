// Preview: the print as it will come out, drawn from a job's container. The dots of the four
// head files are placed back at their print-raster rows and job columns through the job's own
// geometry (JobGeometry), all passes together, and scaled down to a viewable size that keeps
// the print's proportions at its two resolutions. Each picture pixel stands for the same area
// of the print (a print position on a pixel border counts in each pixel by the part that lies
// in it), so that no pixel is lighter for spanning fewer positions than its neighbours; its
// ink coverages are the share of that area the dots cover. A SoftProof turns the coverages into the
// colour the printed inks make; without one, they are drawn as ideal cyan, magenta, yellow and
// black ink on white. Dots that the geometry gives no place are counted, not drawn.
//
// render_preview is a pure function of the container and the options; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "zvcontainer/container.hpp"
#include "zvcontainer/read_error.hpp"
#include "zvcontainer/soft_proof.hpp"

namespace zvcontainer {

struct PreviewOptions {
  std::int32_t voffset = 0;       // the job's vertical offset, which metadata.json does not carry
  std::uint32_t max_size = 1024;  // longest side of the picture in pixels
  // The printed colours through this proof; null draws the plain ink picture.
  const SoftProof* proof = nullptr;
};

struct PreviewImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;    // row after row, three bytes a pixel
  std::uint64_t job_width = 0;      // what the picture shows: job columns ...
  std::uint64_t raster_height = 0;  // ... by print-raster rows
  std::uint64_t dots = 0;           // dots drawn, over all inks
  std::uint64_t stray_dots = 0;     // dots at nozzles and rows that print nothing
  bool bidirectional = false;       // as metadata.json says: the picture needs the job's voffset
};

std::expected<PreviewImage, ReadError> render_preview(const Container& container,
                                                      const PreviewOptions& options);

// Writes the picture as an 8-bit RGB PNG file; the error is libpng's text.
std::expected<void, std::string> write_png(const std::filesystem::path& path,
                                           const PreviewImage& image);

}  // namespace zvcontainer
