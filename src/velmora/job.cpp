#include "velmora/job.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include "lib/base/saturating.hpp"
#include "velmora/bitmap.hpp"
#include "velmora/operations/ink_count.hpp"
#include "velmora/operations/pass_mask.hpp"
#include "velmora/operations/read_source.hpp"

namespace engine::velmora {
namespace {

constexpr std::uint64_t kMaxJobWidth = std::numeric_limits<std::int64_t>::max();

// The reason the pipeline cannot run the job, or an empty text. Checked in this order, so a
// request with several problems is always refused for the same one.
std::string refusal(const ProcessingParameters& parameters, const PrintRaster& raster) {
  const GeneralProcessingParameters& g = parameters.general;
  const tintra3::PrintSize& size = raster.print_size;
  const std::int64_t spread = raster.spread();
  if (!is_supported_pass_count(g.passes)) {
    return fmt::format("passes: {} is not supported; accepted values are 1, 2, 4, 8, 16, 32 and 64",
                       g.passes);
  }
  if (size.width == 0) {
    return fmt::format(
        "dpi, hcalibration: dpi {} with hcalibration {} give a print width of 0 dots; the print "
        "raster must be at least 1 dot wide",
        g.dpi, g.hcalibration);
  }
  if (size.height == 0) {
    return fmt::format(
        "vdpi: vdpi {} gives a print height of 0 dots; the print raster must be at least 1 dot "
        "high",
        g.vdpi);
  }
  if (spread > std::numeric_limits<std::int32_t>::max()) {
    return fmt::format(
        "offsets: the ink offsets spread over {} dots; the largest minus the smallest offset must "
        "be at most {}",
        spread, std::numeric_limits<std::int32_t>::max());
  }
  const std::uint64_t job_width = raster.job_width;
  if (job_width > kMaxJobWidth) {
    return fmt::format(
        "dpi, hcalibration: the job width (print width plus ink offset spread) is {} dots; at most "
        "{} dots are accepted",
        job_width, kMaxJobWidth);
  }
  const std::uint64_t job_height =
      Blueprint::job_height(size.height, g.bidirectional, parameters.offsets.voffset);
  if (job_height > kMaxJobHeight) {
    return fmt::format(
        "vdpi, voffset: the job height (print height, plus |voffset| when bidirectional) is {} "
        "rows; at most {} rows are accepted",
        job_height, kMaxJobHeight);
  }
  return {};
}

}  // namespace

Job::Job(Private, ProcessImage request, PrintRaster raster,
         std::shared_ptr<const Blueprint> blueprint)
    : request_(std::move(request)), raster_(raster), blueprint_(std::move(blueprint)) {}

std::expected<std::shared_ptr<const Job>, EngineError> Job::create(ProcessImage request,
                                                                   std::uint64_t image_width,
                                                                   std::uint64_t image_height) {
  const PrintRaster raster = PrintRaster::of(image_width, image_height, request.parameters);
  if (std::string reason = refusal(request.parameters, raster); !reason.empty()) {
    return std::unexpected(RuntimeError::invalid_parameters(std::move(reason)));
  }
  const GeneralProcessingParameters& g = request.parameters.general;
  auto blueprint = std::make_shared<const Blueprint>(Blueprint::create(
      static_cast<std::uint32_t>(g.passes), raster.job_width, raster.print_size.height,
      g.bidirectional, request.parameters.offsets.voffset));
  return std::make_shared<const Job>(Private{}, std::move(request), raster, std::move(blueprint));
}

tintra3::DeviceConfig Job::device_config() const {
  return tintra3::make_device_config(request_.parameters, raster_.print_size);
}

std::uint64_t Job::head_file_bytes() const {
  const std::uint64_t image = Bitmap::kHeaderSize + Bitmap::kRowStride * blueprint_->height();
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
  };
}

std::shared_ptr<SwathJob> Job::swath_job(std::uint64_t swath,
                                         const SwathResources& resources) const {
  const auto row = blueprint_->row_for_swath(swath);
  auto job = std::make_shared<SwathJob>();
  job->operations.push_back(std::make_unique<operations::ReadSourceOperation>(
      resources.device, blueprint_, raster_, row, swath, resources.path, resources.dot_cache));
  job->operations.push_back(
      std::make_unique<operations::PassMaskOperation>(blueprint_, resources.pass_table, row));
  job->operations.push_back(
      std::make_unique<operations::InkCountOperation>(resources.metadata, swath));
  return job;
}

}  // namespace engine::velmora
