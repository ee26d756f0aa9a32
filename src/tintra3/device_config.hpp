// DeviceConfig: the settings of one print job that the device set-up reads (colour, sampling and
// the print raster), taken from the processImage request; and InkMargin, the horizontal
// placement of one ink within the job width.
//
// Plain values; built on the engine worker thread and consumed by set_up_device.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/base/print_constants.hpp"
#include "lib/base/processing_parameters.hpp"

namespace engine::tintra3 {

struct DeviceConfig {
  std::string input_profile;
  std::string output_profile;
  std::array<std::int32_t, kInkCount> intensities{};  // percent per ink: cyan, magenta, ...
  std::array<std::int32_t, kInkCount> offsets{};      // horizontal offset per ink, in dots
  double hcalibration = 1.0;
  std::int32_t dpi = 0;
  std::int32_t vdpi = 0;
  bool icc_transformation = false;
  std::uint8_t no_filter = 0;
};

DeviceConfig make_device_config(const ProcessingParameters& parameters);

// Job columns to the left (`lead`) and to the right (`lag`) of one ink's image; both >= 0.
struct InkMargin {
  std::int64_t lead = 0;
  std::int64_t lag = 0;
  bool operator==(const InkMargin&) const = default;
};

// Where each ink sits across the job width: lead = offset − smallest offset, lag = largest
// offset − offset. Every ink's lead + lag is the spread of the offsets.
std::array<InkMargin, kInkCount> ink_margins(const std::array<std::int32_t, kInkCount>& offsets);

}  // namespace engine::tintra3
