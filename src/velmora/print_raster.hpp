// PrintRaster: where the dots of one print job lie, worked out once by the job model from the
// image's size and the request: each ink's image in dots (the print size), where each ink's
// image sits across the job (its margins), and the job width, the print width plus the spread of
// the ink offsets. The device set-up maps the image onto the print size, read_source places
// every ink by its margins, and the blueprint and metadata.json take the job width.
//
// A plain value, immutable once the job holds it; any thread may read it.
#pragma once

#include <array>
#include <cstdint>

#include "lib/base/print_constants.hpp"
#include "lib/base/processing_parameters.hpp"
#include "tintra3/device_config.hpp"

namespace engine::velmora {

// Job columns to the left (`lead`) and to the right (`lag`) of one ink's image; both >= 0.
struct InkMargin {
  std::int64_t lead = 0;
  std::int64_t lag = 0;
  bool operator==(const InkMargin&) const = default;
};

// Where each ink sits across the job width: lead = offset − smallest offset, lag = largest
// offset − offset. Every ink's lead + lag is the spread of the offsets.
std::array<InkMargin, kInkCount> ink_margins(const std::array<std::int32_t, kInkCount>& offsets);

// The print size in dots of an image of width × height pixels at 370 pixels per inch
// (kImagePixelsPerInch): width × ((dpi ÷ 370) × hcalibration) and height × (vdpi ÷ 370), in
// double precision, each truncated to an unsigned 64-bit integer (negative and NaN give 0, 2^64
// and above 2^64 − 1).
tintra3::PrintSize print_size_in_dots(std::uint64_t width, std::uint64_t height, std::int32_t dpi,
                                      std::int32_t vdpi, double hcalibration);

struct PrintRaster {
  tintra3::PrintSize print_size;  // each ink's image, in dots
  std::array<InkMargin, kInkCount> margins{};
  std::uint64_t job_width = 0;  // print width + spread, the largest value where it does not fit

  // The raster of an image of `image_width` × `image_height` pixels printed with `parameters`
  // (dpi, vdpi, hcalibration and the ink offsets). Whether the pipeline can run a job on it (a
  // raster of at least one dot, a spread and a job width that fit) is the job model's to decide.
  static PrintRaster of(std::uint64_t image_width, std::uint64_t image_height,
                        const ProcessingParameters& parameters);

  // The spread of the ink offsets (largest − smallest), every ink's lead + lag.
  std::int64_t spread() const { return margins[0].lead + margins[0].lag; }

  bool operator==(const PrintRaster&) const = default;
};

}  // namespace engine::velmora
