/*
 * Turns a decoded request and an image size into an immutable job, then derives the device
 * settings, file size, metadata description and per-swath work from it on demand. Creation
 * computes the raster first, has job_refusal judge it, and builds the blueprint only for a request
 * that passed. The other methods only read the stored request, raster and blueprint, and each call
 * to swath_job builds a fresh list of operations that share the blueprint and the lent resources.
 */
#include "velmora/job.hpp"

#include <cstdlib>
#include <utility>

#include "lib/base/saturating.hpp"
#include "velmora/bitmap.hpp"
#include "velmora/job_rules.hpp"
#include "velmora/operations/ink_count.hpp"
#include "velmora/operations/pass_mask.hpp"
#include "velmora/operations/read_source.hpp"

namespace engine::velmora {

Job::Job(Private, ProcessImage request, PrintRaster raster,
         std::shared_ptr<const Blueprint> blueprint)
    : request_(std::move(request)), raster_(raster), blueprint_(std::move(blueprint)) {}

std::expected<std::shared_ptr<const Job>, EngineError> Job::create(ProcessImage request,
                                                                   std::uint64_t image_width,
                                                                   std::uint64_t image_height) {
  const PrintRaster raster = PrintRaster::of(image_width, image_height, request.parameters);
  if (std::string reason = job_refusal(request.parameters, raster); !reason.empty()) {
    return std::unexpected(RuntimeError::invalid_parameters(std::move(reason)));
  }
  const GeneralProcessingParameters& g = request.parameters.general;
  // The cast cannot change the value: job_refusal has already turned away unsupported pass counts,
  // so a -1, which would become 4294967295 here, never arrives.
  auto blueprint = std::make_shared<const Blueprint>(Blueprint::create(
      static_cast<std::uint32_t>(g.passes), raster.job_width, raster.print_size.height,
      g.bidirectional, request.parameters.offsets.voffset));
  // The request is moved only now because g refers into it and the blueprint above still reads
  // through g.
  return std::make_shared<const Job>(Private{}, std::move(request), raster, std::move(blueprint));
}

tintra3::DeviceConfig Job::device_config() const {
  return tintra3::make_device_config(request_.parameters, raster_.print_size);
}

std::uint64_t Job::head_file_bytes() const {
  const std::uint64_t image = Bitmap::kHeaderSize + Bitmap::kRowStride * blueprint_->height();
  // job_refusal caps the height but not the swath count, so this product saturates instead of
  // wrapping round to a small size.
  return saturating_mul(blueprint_->swath_count(), image);
}

zorvane::JobDescription Job::description() const {
  const ProcessingParameters& p = request_.parameters;
  return zorvane::JobDescription{
      .output_path = request_.output_path,
      .width = raster_.job_width,
      .height = blueprint_->height(),
      .dpi = p.general.dpi,
      .vdpi = p.general.vdpi,
      .passes = p.general.passes,
      .bidirectional = p.general.bidirectional,
      .uuid = request_.job_id,
  };
}

std::shared_ptr<SwathJob> Job::swath_job(std::uint64_t swath,
                                         const SwathResources& resources) const {
  // Reading and masking must work on the same blueprint row, so it is looked up once and given to
  // both.
  const auto row = blueprint_->row_for_swath(swath);
  auto job = std::make_shared<SwathJob>();
  job->operations.push_back(std::make_unique<operations::ReadSourceOperation>(
      resources.device, blueprint_, raster_, row, swath, resources.path, resources.dot_cache));
  job->operations.push_back(
      std::make_unique<operations::PassMaskOperation>(blueprint_, resources.pass_table, row));
  job->operations.push_back(
      std::make_unique<operations::InkCountOperation>(resources.metadata, swath));
  // A one-pass mask keeps or drops a nozzle's dots whatever their position.
  job->reads_positions = blueprint_->passes() > 1;
  return job;
}

}  // namespace engine::velmora
