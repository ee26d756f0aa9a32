#include "tintra3/device.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lib/base/print_constants.hpp"
#include "lib/base/saturating.hpp"
#include "tintra3/print_transform.hpp"

namespace engine::tintra3 {

DeviceConfig make_device_config(const ProcessingParameters& parameters) {
  const auto& i = parameters.intensities;
  const auto& o = parameters.offsets;
  const auto& g = parameters.general;
  return DeviceConfig{
      .input_profile = g.input_profile,
      .output_profile = g.output_profile,
      .intensities = {i.cyan, i.magenta, i.yellow, i.black},
      .offsets = {o.cyan, o.magenta, o.yellow, o.black},
      .hcalibration = g.hcalibration,
      .dpi = g.dpi,
      .vdpi = g.vdpi,
      .icc_transformation = g.icc_transformation,
      .no_filter = g.no_filter,
  };
}

std::array<InkMargin, kInkCount> ink_margins(const std::array<std::int32_t, kInkCount>& offsets) {
  const auto [min, max] = std::minmax_element(offsets.begin(), offsets.end());
  std::array<InkMargin, kInkCount> margins;
  for (std::size_t k = 0; k < kInkCount; ++k) {
    margins[k] = {std::int64_t{offsets[k]} - *min, *max - std::int64_t{offsets[k]}};
  }
  return margins;
}

PrintSize print_size(std::uint64_t width, std::uint64_t height, const DeviceConfig& config) {
  constexpr auto kPixelsPerInch = static_cast<double>(kImagePixelsPerInch);
  const double horizontal =
      (static_cast<double>(config.dpi) / kPixelsPerInch) * config.hcalibration;
  const double vertical = static_cast<double>(config.vdpi) / kPixelsPerInch;
  return {truncate_to_u64(static_cast<double>(width) * horizontal),
          truncate_to_u64(static_cast<double>(height) * vertical)};
}

std::expected<std::shared_ptr<const Device>, EngineError> set_up_device(
    primitive::SharedImage image, std::uint64_t width, std::uint64_t height, DeviceConfig config) {
  const PrintSize size = print_size(width, height, config);

  const double x_scale = static_cast<double>(image->width()) / static_cast<double>(size.width);
  const double y_scale = static_cast<double>(image->height()) / static_cast<double>(size.height);

  auto transform = create_print_transform(image->color_type(), config.icc_transformation,
                                          config.input_profile, config.output_profile);
  if (!transform) return std::unexpected(transform.error());
  std::unique_ptr<const Sampler> sampler =
      make_sampler({std::move(image), x_scale, y_scale, config.icc_transformation,
                    config.intensities, config.no_filter},
                   std::move(*transform));

  const std::array<InkMargin, kInkCount> margins = ink_margins(config.offsets);
  const std::uint64_t job_width = static_cast<std::uint64_t>(margins[0].lead) + size.width +
                                  static_cast<std::uint64_t>(margins[0].lag);

  return std::make_shared<const Device>(
      Device{job_width, size.height, size.width, margins, std::move(sampler)});
}

}  // namespace engine::tintra3
