// ProcessingParameters: the settings of one print job, as a client sends them in processImage.
//
// Plain values, decoded once on a server thread and then carried (moved) inside the
// ProcessImage message to the engine worker, which hands copies to the pipeline.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

struct IntensityProcessingParameters {
  std::int32_t cyan = 0;
  std::int32_t magenta = 0;
  std::int32_t yellow = 0;
  std::int32_t black = 0;
  bool operator==(const IntensityProcessingParameters&) const = default;
};

struct OffsetProcessingParameters {
  std::int32_t cyan = 0;
  std::int32_t magenta = 0;
  std::int32_t yellow = 0;
  std::int32_t black = 0;
  std::int32_t voffset = 0;
  bool operator==(const OffsetProcessingParameters&) const = default;
};

struct GeneralProcessingParameters {
  double hcalibration = 1.0;
  std::int32_t vdpi = 0;
  std::int32_t dpi = 0;
  std::int32_t passes = 0;
  bool bidirectional = false;
  std::string input_profile;
  std::string output_profile;
  bool icc_transformation = false;
  std::uint8_t no_filter = 0;
  bool operator==(const GeneralProcessingParameters&) const = default;
};

struct ProcessingParameters {
  IntensityProcessingParameters intensities;
  OffsetProcessingParameters offsets;
  GeneralProcessingParameters general;
  bool operator==(const ProcessingParameters&) const = default;
};

}  // namespace engine
