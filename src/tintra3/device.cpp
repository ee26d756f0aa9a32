/*
 * Turns a job's settings and loaded image into the shared device that yields its dots.
 * make_device_config gathers the settings; set_up_device derives the scales, creates the colour
 * transform and moves it with the image into the sampler. A transform error ends the set-up before
 * a sampler exists.
 */
#include "tintra3/device.hpp"

#include <utility>

#include "tintra3/print_transform.hpp"

namespace engine::tintra3 {

DeviceConfig make_device_config(const ProcessingParameters& parameters, PrintSize print_size) {
  const auto& i = parameters.intensities;
  const auto& g = parameters.general;
  return DeviceConfig{
      .input_profile = g.input_profile,
      .output_profile = g.output_profile,
      .intensities = {i.cyan, i.magenta, i.yellow, i.black},
      .icc_transformation = g.icc_transformation,
      .no_filter = g.no_filter,
      .print_size = print_size,
  };
}

std::expected<std::shared_ptr<const Device>, EngineError> set_up_device(
    primitive::SharedImage image, std::uint64_t width, std::uint64_t height, DeviceConfig config) {
  const PrintSize size = config.print_size;
  // Image pixels per dot: 300 pixels across 600 dots give 0.5, where integer division would give
  // 0.
  const double x_scale = static_cast<double>(width) / static_cast<double>(size.width);
  const double y_scale = static_cast<double>(height) / static_cast<double>(size.height);

  // Comes before the sampler is made, since `image` is moved from there and its colour type is
  // read here.
  auto transform = create_print_transform(image->color_type(), config.icc_transformation,
                                          config.input_profile, config.output_profile);
  if (!transform) return std::unexpected(transform.error());
  std::unique_ptr<const Sampler> sampler =
      make_sampler({std::move(image), x_scale, y_scale, config.icc_transformation,
                    config.intensities, config.no_filter},
                   std::move(*transform));

  return std::make_shared<const Device>(Device{std::move(sampler)});
}

}  // namespace engine::tintra3
