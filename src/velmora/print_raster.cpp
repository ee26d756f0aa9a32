/*
 * Turns an image's pixel size, the resolutions and the ink offsets into the dot geometry of a job.
 * PrintRaster::of must set the margins before the job width, because the spread is read back from
 * the first ink's margins.
 */
#include "velmora/print_raster.hpp"

#include <algorithm>

#include "lib/base/saturating.hpp"

namespace engine::velmora {

std::array<InkMargin, kInkCount> ink_margins(const std::array<std::int32_t, kInkCount>& offsets) {
  const auto [min, max] = std::minmax_element(offsets.begin(), offsets.end());
  std::array<InkMargin, kInkCount> margins;
  for (std::size_t k = 0; k < kInkCount; ++k) {
    // Widening to 64 bits comes before the subtraction, as two 32-bit offsets can differ by more
    // than 32 bits hold. Offsets -2, 0, 3, 0 give the first ink lead 0 and lag 5, the third lead 5
    // and lag 0.
    margins[k] = {std::int64_t{offsets[k]} - *min, *max - std::int64_t{offsets[k]}};
  }
  return margins;
}

tintra3::PrintSize print_size_in_dots(std::uint64_t width, std::uint64_t height, std::int32_t dpi,
                                      std::int32_t vdpi, double hcalibration) {
  constexpr auto kPixelsPerInch = static_cast<double>(kImagePixelsPerInch);
  // Calibration stretches only the width. At 555 dpi and calibration 1 the factor is 1.5, so 1001
  // pixels give 1501.5, truncated to 1501 dots.
  const double horizontal = (static_cast<double>(dpi) / kPixelsPerInch) * hcalibration;
  const double vertical = static_cast<double>(vdpi) / kPixelsPerInch;
  return {truncate_to_u64(static_cast<double>(width) * horizontal),
          truncate_to_u64(static_cast<double>(height) * vertical)};
}

PrintRaster PrintRaster::of(std::uint64_t image_width, std::uint64_t image_height,
                            const ProcessingParameters& parameters) {
  const GeneralProcessingParameters& g = parameters.general;
  const OffsetProcessingParameters& o = parameters.offsets;
  PrintRaster raster;
  raster.print_size = print_size_in_dots(image_width, image_height, g.dpi, g.vdpi, g.hcalibration);
  raster.margins = ink_margins({o.cyan, o.magenta, o.yellow, o.black});
  raster.job_width =
      saturating_add(raster.print_size.width, static_cast<std::uint64_t>(raster.spread()));
  return raster;
}

}  // namespace engine::velmora
