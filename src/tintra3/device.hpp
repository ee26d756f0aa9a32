// Device: the printer's view of one print job: the job size in dots, where each ink sits across
// the job width, and the sampler that yields the dot byte of any print position. set_up_device
// builds it from the loaded image and the job's settings.
//
// set_up_device runs on the engine worker thread. The Device is immutable afterwards and shared
// as std::shared_ptr<const Device> with the pipeline, whose worker threads call its sampler at
// once without locks. Releasing the last reference deletes the sampler (colour transform, then
// its Little CMS context, then the image reference).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "lib/base/error.hpp"
#include "primitive/image_buffer.hpp"
#include "tintra3/device_config.hpp"
#include "tintra3/operations/intensity/sampler.hpp"

namespace engine::tintra3 {

struct Device {
  std::uint64_t width;        // job width: print width + (largest − smallest ink offset)
  std::uint64_t height;       // print height
  std::uint64_t print_width;  // width of each ink's image
  std::array<InkMargin, kInkCount> margins;
  std::unique_ptr<const Sampler> sampler;
};

struct PrintSize {
  std::uint64_t width;
  std::uint64_t height;
  bool operator==(const PrintSize&) const = default;
};

// The print raster for an image of width × height pixels at 370 pixels per inch
// (kImagePixelsPerInch):
// width × ((dpi ÷ 370) × hcalibration) and height × (vdpi ÷ 370), in double precision, each
// truncated to an unsigned 64-bit integer (negative and NaN give 0, 2^64 and above 2^64 − 1).
PrintSize print_size(std::uint64_t width, std::uint64_t height, const DeviceConfig& config);

// Builds the job's device. width and height are the image's size in pixels; the job model has
// checked that the print raster is at least one dot in each direction and that the job fits the
// pipeline (velmora/job.hpp). Errors: the IccError of the colour transform.
std::expected<std::shared_ptr<const Device>, EngineError> set_up_device(
    primitive::SharedImage image, std::uint64_t width, std::uint64_t height, DeviceConfig config);

}  // namespace engine::tintra3
