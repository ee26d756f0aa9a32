// Device: the printer's side of one print job: the sampler that yields the dot byte of any print
// position. set_up_device builds it from the loaded image and the job's settings; where the dots
// lie (print size, ink margins, job width) is the job's (velmora/print_raster.hpp), and the job's
// scratch directory is its run's (velmora/job_run.hpp).
//
// set_up_device runs on the engine worker thread. The Device is immutable afterwards and shared
// as std::shared_ptr<const Device> with the pipeline, whose worker threads call its sampler at
// once without locks. Releasing the last reference deletes the sampler (colour transform, then
// its Little CMS context, then the image reference).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "lib/base/error.hpp"
#include "primitive/image_buffer.hpp"
#include "tintra3/device_config.hpp"
#include "tintra3/operations/intensity/sampler.hpp"

namespace engine::tintra3 {

struct Device {
  std::unique_ptr<const Sampler> sampler;
};

// Builds the job's device. width and height are the image's size in pixels, which the sampler
// maps onto config.print_size; the job model has checked that the print size is at least one dot
// in each direction and that the job fits the pipeline (velmora/job.hpp). Errors: the IccError of
// the colour transform.
std::expected<std::shared_ptr<const Device>, EngineError> set_up_device(
    primitive::SharedImage image, std::uint64_t width, std::uint64_t height, DeviceConfig config);

}  // namespace engine::tintra3
