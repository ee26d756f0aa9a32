// The rule checks of a print job: whether the pipeline can run a processImage request at all,
// decided before any work from the request and the job's print raster. What a request must meet
// (the pass counts, positive dpi, vdpi and hcalibration, the offset spread and job size limits)
// is the request rules' table (src/rules/request_rules.json), which engine-client and the browser
// console check too; the refusal texts are the daemon's own.
//
// A pure function; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/processing_parameters.hpp"
#include "velmora/print_raster.hpp"

namespace engine::velmora {

// The reason the pipeline cannot run the job of `parameters` on the print raster `raster` (its
// print size, the spread of its ink offsets and its job width), or an empty text. The reason opens with the fields it names ("passes: ...",
// "dpi, hcalibration: ..."). Checked in this order, so a request with several problems is always
// refused for the same one: passes, dpi, vdpi, hcalibration, the print width and height, the
// offset spread, the job width, the job height.
std::string job_refusal(const ProcessingParameters& parameters, const PrintRaster& raster);

}  // namespace engine::velmora
