#include "tintra3/device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "lib/base/print_constants.hpp"
#include "lib/base/saturating.hpp"
#include "tintra3/print_transform.hpp"

namespace engine::tintra3 {
namespace {

constexpr std::uint64_t kMaxJobWidth = std::numeric_limits<std::int64_t>::max();

bool supported_passes(std::int32_t passes) {
  return passes >= 1 && passes <= 64 && (passes & (passes - 1)) == 0;
}

// The reason the job cannot run, or an empty text.
std::string refusal(const DeviceConfig& config, PrintSize size, std::int64_t spread) {
  if (!supported_passes(config.passes)) {
    return fmt::format("passes: {} is not supported; accepted values are 1, 2, 4, 8, 16, 32 and 64",
                       config.passes);
  }
  if (size.width == 0) {
    return fmt::format(
        "dpi, hcalibration: dpi {} with hcalibration {} give a print width of 0 dots; the print "
        "raster must be at least 1 dot wide",
        config.dpi, config.hcalibration);
  }
  if (size.height == 0) {
    return fmt::format(
        "vdpi: vdpi {} gives a print height of 0 dots; the print raster must be at least 1 dot "
        "high",
        config.vdpi);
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
  const std::uint64_t job_height = saturating_add(
      size.height, config.bidirectional
                       ? static_cast<std::uint64_t>(std::abs(std::int64_t{config.voffset}))
                       : 0);
  if (job_height > kMaxJobHeight) {
    return fmt::format(
        "vdpi, voffset: the job height (print height, plus |voffset| when bidirectional) is {} "
        "rows; at most {} rows are accepted",
        job_height, kMaxJobHeight);
  }
  return {};
}

}  // namespace

DeviceConfig make_device_config(std::string image_path, const ProcessingParameters& parameters) {
  const auto& i = parameters.intensities;
  const auto& o = parameters.offsets;
  const auto& g = parameters.general;
  return DeviceConfig{
      .image_path = std::move(image_path),
      .input_profile = g.input_profile,
      .output_profile = g.output_profile,
      .intensities = {i.cyan, i.magenta, i.yellow, i.black},
      .offsets = {o.cyan, o.magenta, o.yellow, o.black},
      .hcalibration = g.hcalibration,
      .dpi = g.dpi,
      .vdpi = g.vdpi,
      .icc_transformation = g.icc_transformation,
      .no_filter = g.no_filter,
      .passes = g.passes,
      .bidirectional = g.bidirectional,
      .voffset = o.voffset,
  };
}

PrintSize print_size(std::uint64_t width, std::uint64_t height, const DeviceConfig& config) {
  constexpr auto kPixelsPerInch = static_cast<double>(kImagePixelsPerInch);
  const double horizontal = (static_cast<double>(config.dpi) / kPixelsPerInch) * config.hcalibration;
  const double vertical = static_cast<double>(config.vdpi) / kPixelsPerInch;
  return {truncate_to_u64(static_cast<double>(width) * horizontal),
          truncate_to_u64(static_cast<double>(height) * vertical)};
}

std::expected<std::shared_ptr<const Device>, EngineError> set_up_device(
    primitive::SharedImage image, std::uint64_t width, std::uint64_t height, DeviceConfig config) {
  const PrintSize size = print_size(width, height, config);
  const auto [min, max] = std::minmax_element(config.offsets.begin(), config.offsets.end());
  const std::int64_t spread = std::int64_t{*max} - std::int64_t{*min};
  if (std::string reason = refusal(config, size, spread); !reason.empty()) {
    return std::unexpected(RuntimeError::invalid_parameters(std::move(reason)));
  }

  const double x_scale = static_cast<double>(image->width()) / static_cast<double>(size.width);
  const double y_scale = static_cast<double>(image->height()) / static_cast<double>(size.height);

  auto transform = create_print_transform(image->color_type(), config.icc_transformation,
                                          config.input_profile, config.output_profile);
  if (!transform) return std::unexpected(transform.error());
  std::unique_ptr<const Sampler> sampler =
      make_sampler({std::move(image), x_scale, y_scale, config.icc_transformation,
                    config.intensities, config.no_filter},
                   std::move(*transform));

  std::array<InkMargin, 4> margins;
  for (std::size_t k = 0; k < 4; ++k) {
    margins[k] = {std::int64_t{config.offsets[k]} - *min, *max - std::int64_t{config.offsets[k]}};
  }
  const std::uint64_t job_width = static_cast<std::uint64_t>(margins[0].lead) + size.width +
                                  static_cast<std::uint64_t>(margins[0].lag);

  auto scratch = ScratchDirectory::create();
  if (!scratch) return std::unexpected(RuntimeError::tempdir_creation_failed(scratch.error()));

  return std::make_shared<const Device>(
      Device{job_width, size.height, size.width, margins, std::move(*scratch), std::move(sampler)});
}

}  // namespace engine::tintra3
