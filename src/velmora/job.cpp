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
std::string refusal(const ProcessingParameters& parameters, tintra3::PrintSize size,
                    std::int64_t spread) {
  const GeneralProcessingParameters& g = parameters.general;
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
  const std::uint64_t job_width = saturating_add(size.width, static_cast<std::uint64_t>(spread));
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

Job::Job(Private, ProcessImage request, tintra3::DeviceConfig device_config, std::uint64_t width,
         std::uint64_t print_height, std::shared_ptr<const Blueprint> blueprint)
    : request_(std::move(request)),
      device_config_(std::move(device_config)),
      width_(width),
      print_height_(print_height),
      blueprint_(std::move(blueprint)) {}

std::expected<std::shared_ptr<const Job>, EngineError> Job::create(ProcessImage request,
                                                                   std::uint64_t image_width,
                                                                   std::uint64_t image_height) {
  tintra3::DeviceConfig config = tintra3::make_device_config(request.parameters);
  const tintra3::PrintSize size = tintra3::print_size(image_width, image_height, config);
  const tintra3::InkMargin margin = tintra3::ink_margins(config.offsets)[0];
  // Any ink's lead plus lag is the spread between the largest and the smallest offset.
  const std::int64_t spread = margin.lead + margin.lag;
  if (std::string reason = refusal(request.parameters, size, spread); !reason.empty()) {
    return std::unexpected(RuntimeError::invalid_parameters(std::move(reason)));
  }
  const std::uint64_t width = size.width + static_cast<std::uint64_t>(spread);
  const GeneralProcessingParameters& g = request.parameters.general;
  auto blueprint = std::make_shared<const Blueprint>(
      Blueprint::create(static_cast<std::uint32_t>(g.passes), width, size.height, g.bidirectional,
                        request.parameters.offsets.voffset));
  return std::make_shared<const Job>(Private{}, std::move(request), std::move(config), width,
                                     size.height, std::move(blueprint));
}

std::uint64_t Job::head_file_bytes() const {
  const std::uint64_t image = Bitmap::kHeaderSize + Bitmap::kRowStride * blueprint_->height();
  return saturating_mul(blueprint_->swath_count(), image);
}

zorvane::JobDescription Job::description() const {
  const ProcessingParameters& p = request_.parameters;
  return zorvane::JobDescription{
      .output_path = request_.output_path,
      .width = width_,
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
  const auto row = blueprint_->row_for_swath(swath);
  // Even swaths print the odd columns of multi-pass jobs and, in bidirectional jobs, travel
  // back: their raster rows are read bottom up.
  const bool even_swath = swath % 2 == 0;
  const bool reversed = even_swath && request_.parameters.general.bidirectional;
  auto job = std::make_shared<SwathJob>();
  job->operations.push_back(std::make_unique<operations::ReadSourceOperation>(
      resources.device, blueprint_, row, swath, even_swath, reversed, resources.path,
      resources.dot_cache));
  job->operations.push_back(
      std::make_unique<operations::PassMaskOperation>(blueprint_, resources.pass_table, row));
  job->operations.push_back(
      std::make_unique<operations::InkCountOperation>(resources.metadata, swath));
  return job;
}

}  // namespace engine::velmora
