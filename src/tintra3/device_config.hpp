// DeviceConfig: the settings of one print job that the device set-up reads: colour and sampling,
// taken from the processImage request, and the print size that the job model worked out, onto
// which the sampler maps the image.
//
// Plain values; built on the engine worker thread and consumed by set_up_device.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/base/print_constants.hpp"
#include "lib/base/processing_parameters.hpp"

namespace engine::tintra3 {

// The print raster of each ink's image, in dots.
struct PrintSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const PrintSize&) const = default;
};

struct DeviceConfig {
  std::string input_profile;
  std::string output_profile;
  std::array<std::int32_t, kInkCount> intensities{};  // percent per ink: cyan, magenta, ...
  bool icc_transformation = false;
  std::uint8_t no_filter = 0;
  PrintSize print_size{};
};

// The colour and sampling settings of `parameters`, for a print raster of `print_size`.
DeviceConfig make_device_config(const ProcessingParameters& parameters, PrintSize print_size);

}  // namespace engine::tintra3
