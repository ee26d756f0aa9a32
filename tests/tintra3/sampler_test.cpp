// The samplers: resampling positions and taps, colour conversion by kind, the alpha rule,
// intensities, and many threads through one sampler.

#include "tintra3/operations/intensity/sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "primitive/cubic_tap.hpp"
#include "tintra3/operations/intensity/screen.hpp"

namespace engine::tintra3 {
namespace {

using primitive::ColorType;
using primitive::ImageBuffer;
using primitive::SharedImage;

SharedImage make_image(ColorType type, std::uint64_t width, std::uint64_t height,
                       std::vector<std::uint8_t> data) {
  return std::make_shared<const ImageBuffer>(type, width, height, std::move(data));
}

SharedImage random_image(ColorType type, std::uint64_t width, std::uint64_t height, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> data(width * height * primitive::channel_count(type));
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return make_image(type, width, height, std::move(data));
}

SharedImage uniform_image(ColorType type, std::uint64_t width, std::uint64_t height,
                          std::vector<std::uint8_t> pixel) {
  std::vector<std::uint8_t> data;
  for (std::uint64_t i = 0; i < width * height; ++i)
    data.insert(data.end(), pixel.begin(), pixel.end());
  return make_image(type, width, height, std::move(data));
}

PrintTransform stored_transform(ColorType type) {
  auto transform = create_print_transform(type, false, "", "");
  EXPECT_TRUE(transform.has_value());
  return std::move(*transform);
}

std::unique_ptr<const Sampler> sampler_for(
    SharedImage image, double x_scale, double y_scale, bool icc_transformation = false,
    std::array<std::int32_t, 4> intensities = {100, 100, 100, 100}, std::uint8_t no_filter = 0) {
  const ColorType type = image->color_type();
  return make_sampler(
      {std::move(image), x_scale, y_scale, icc_transformation, intensities, no_filter},
      stored_transform(type));
}

// One channel at one print position, step by step as the sampler is defined: double source
// position, floor and single-precision fraction, clamped taps, down each tap column, then across.
std::uint8_t reference_channel(const ImageBuffer& image, double x_scale, double y_scale,
                               std::uint64_t row, std::uint64_t column, std::size_t channel) {
  const double sx = static_cast<double>(column) * x_scale;
  const double sy = static_cast<double>(row) * y_scale;
  const auto fx = static_cast<std::int64_t>(std::floor(sx));
  const auto fy = static_cast<std::int64_t>(std::floor(sy));
  const auto tx = static_cast<float>(sx - std::trunc(sx));
  const auto ty = static_cast<float>(sy - std::trunc(sy));
  const auto s = [&](std::int64_t x, std::int64_t y) {
    x = std::clamp<std::int64_t>(x, 0, static_cast<std::int64_t>(image.width()) - 1);
    y = std::clamp<std::int64_t>(y, 0, static_cast<std::int64_t>(image.height()) - 1);
    return static_cast<float>(image.data()[image.pixel_offset(x, y) + channel]) / 255.0f;
  };
  float v[4];
  for (int j = 0; j < 4; ++j) {
    const std::int64_t c = fx - 1 + j;
    v[j] = primitive::cubic_tap(s(c, fy - 1), s(c, fy), s(c, fy + 1), s(c, fy + 2), ty, ty * 0.5f);
  }
  const float value = primitive::cubic_tap(v[0], v[1], v[2], v[3], tx, tx * 0.5f) * 255.0f;
  if (!(value > 0.0f)) return 0;
  if (value > 255.0f) return 255;
  return static_cast<std::uint8_t>(value);
}

std::vector<std::uint8_t> reference_pixel(const ImageBuffer& image, double x_scale, double y_scale,
                                          std::uint64_t row, std::uint64_t column) {
  std::vector<std::uint8_t> pixel;
  for (std::size_t c = 0; c < image.channels(); ++c) {
    pixel.push_back(reference_channel(image, x_scale, y_scale, row, column, c));
  }
  return pixel;
}

InkValues first_four(const CmykaPixel& cmyka) { return {cmyka[0], cmyka[1], cmyka[2], cmyka[3]}; }

InkValues first_four(const std::vector<std::uint8_t>& bytes) {
  return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

// At scale 1 every fraction is 0: each position takes its own source pixel.
TEST(SamplerTest, IdentityScaleTakesTheSourcePixel) {
  const SharedImage cmyk = random_image(ColorType::CMYK, 37, 23, 1);
  const auto cmyk_sampler = sampler_for(cmyk, 1.0, 1.0);
  const SharedImage rgb = random_image(ColorType::RGB, 37, 23, 2);
  const auto rgb_sampler = sampler_for(rgb, 1.0, 1.0);
  const PrintTransform rgb_transform = stored_transform(ColorType::RGB);
  for (std::uint64_t row = 0; row < 23; ++row) {
    for (std::uint64_t column = 0; column < 37; ++column) {
      const auto* pixel = cmyk->data().data() + cmyk->pixel_offset(column, row);
      ASSERT_EQ(cmyk_sampler->ink_values(row, column),
                (InkValues{pixel[0], pixel[1], pixel[2], pixel[3]}));
      const std::span<const std::uint8_t> source(
          rgb->data().data() + rgb->pixel_offset(column, row), 3);
      ASSERT_EQ(rgb_sampler->ink_values(row, column),
                first_four(convert_pixel(rgb_transform, source)));
    }
  }
}

// Fractional positions, up- and down-scaling, and positions past the image's edges. The large
// case is there because interpolating across first and then down differs from the defined order
// only in rare rounding cases (about 1 channel value in 100,000).
TEST(SamplerTest, FractionalPositionsFollowTheKernel) {
  struct Case {
    SharedImage image;
    double x_scale, y_scale;
    std::uint64_t rows, columns;
  };
  const Case cases[] = {
      {random_image(ColorType::CMYK, 9, 7, 3), 0.37, 0.61, 30, 40},
      {random_image(ColorType::CMYK, 9, 7, 4), 2.7, 1.9, 30, 40},
      {random_image(ColorType::CMYK, 1, 1, 5), 0.3, 0.7, 30, 40},
      // A uniform image comes back exactly only where the fractions are 0; at fractions such as
      // 0.5 and 0.75 the nested sums leave a rounding residue.
      {uniform_image(ColorType::CMYK, 5, 5, {100, 173, 201, 255}), 0.25, 0.5, 30, 40},
      {random_image(ColorType::CMYK, 64, 64, 9), 0.0617, 0.0593, 1024, 1024},
  };
  for (const Case& c : cases) {
    const auto sampler = sampler_for(c.image, c.x_scale, c.y_scale);
    for (std::uint64_t row = 0; row < c.rows; ++row) {
      for (std::uint64_t column = 0; column < c.columns; ++column) {
        ASSERT_EQ(sampler->ink_values(row, column),
                  first_four(reference_pixel(*c.image, c.x_scale, c.y_scale, row, column)))
            << "scale " << c.x_scale << " × " << c.y_scale << ", row " << row << " column "
            << column;
      }
    }
  }
}

// Past the last column all 16 taps read the last column, whatever the other columns hold.
TEST(SamplerTest, TapsBeyondTheLastColumnReadOnlyIt) {
  SharedImage a = random_image(ColorType::CMYK, 6, 4, 6);
  std::vector<std::uint8_t> other(a->data().begin(), a->data().end());
  for (std::uint64_t y = 0; y < 4; ++y) {
    for (std::uint64_t x = 0; x < 5; ++x) {
      for (int c = 0; c < 4; ++c) other[a->pixel_offset(x, y) + c] ^= 0x5A;
    }
  }
  const SharedImage b = make_image(ColorType::CMYK, 6, 4, std::move(other));
  for (const double x_scale : {2.0, 1.75}) {
    const auto sampler_a = sampler_for(a, x_scale, 1.0);
    const auto sampler_b = sampler_for(b, x_scale, 1.0);
    for (std::uint64_t column = 3; column < 12; ++column) {
      if (static_cast<double>(column) * x_scale < 6.0) continue;
      for (std::uint64_t row = 0; row < 4; ++row) {
        const InkValues ink = sampler_a->ink_values(row, column);
        EXPECT_EQ(ink, sampler_b->ink_values(row, column)) << "column " << column;
        if (x_scale == 2.0) {  // integer source positions: the last column's own bytes
          const auto* pixel = a->data().data() + a->pixel_offset(5, row);
          EXPECT_EQ(ink, (InkValues{pixel[0], pixel[1], pixel[2], pixel[3]}));
        }
      }
    }
  }
}

// Positions at the very end of the 64-bit range saturate and clamp to the last pixel.
TEST(SamplerTest, ExtremePositionsClampToTheEdge) {
  const SharedImage image = random_image(ColorType::CMYK, 4, 3, 7);
  const auto sampler = sampler_for(image, 1.0, 1.0);
  const std::uint64_t far = std::numeric_limits<std::uint64_t>::max();
  const auto* corner = image->data().data() + image->pixel_offset(3, 2);
  EXPECT_EQ(sampler->ink_values(far, far), (InkValues{corner[0], corner[1], corner[2], corner[3]}));
}

TEST(SamplerTest, IntensityScalesEachInkInSinglePrecision) {
  struct Case {
    std::int32_t intensity;
    std::uint8_t byte;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {100, 200, 200},
      {50, 255, 127},
      {150, 200, 255},
      {-20, 255, 0},
      {0, 255, 0},
      {53, 100, 52},
      {101, 255, 255},
      {std::numeric_limits<std::int32_t>::max(), 1, 255},
      {std::numeric_limits<std::int32_t>::min(), 255, 0},
      {1, 99, 0},
      {1, 100, 1},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 4; ++k) {
      std::vector<std::uint8_t> pixel = {9, 9, 9, 9};
      pixel[k] = c.byte;
      std::array<std::int32_t, 4> intensities = {100, 100, 100, 100};
      intensities[k] = c.intensity;
      const auto sampler =
          sampler_for(uniform_image(ColorType::CMYK, 2, 2, pixel), 1.0, 1.0, false, intensities);
      InkValues expected = {9, 9, 9, 9};
      expected[k] = c.expected;
      EXPECT_EQ(sampler->ink_values(1, 1), expected)
          << "intensity " << c.intensity << " byte " << int{c.byte} << " ink " << k;
    }
  }
}

// Alpha 0 gives no ink in every mode; any other alpha keeps the converted colour in full.
TEST(SamplerTest, RgbaAlphaZeroGivesNoInk) {
  const SharedImage image =
      make_image(ColorType::RGBA, 3, 1, {20, 40, 60, 0, 20, 40, 60, 1, 20, 40, 60, 255});
  for (std::uint8_t mode : {0, 1, 2}) {
    const auto sampler = sampler_for(image, 1.0, 1.0, false, {100, 100, 100, 100}, mode);
    EXPECT_EQ(sampler->ink_values(0, 0), (InkValues{0, 0, 0, 0}));
    EXPECT_EQ(sampler->sample(0, 0), 0);
    const InkValues opaque = sampler->ink_values(0, 2);
    EXPECT_GT(opaque[3], 0);
    EXPECT_EQ(sampler->ink_values(0, 1), opaque);
    if (mode == 2) {
      EXPECT_EQ(sampler->sample(0, 1), 15);
    }
  }
}

// RGB and RGBA always go through the transform; CMYK only when `icc_transformation` is set.
TEST(SamplerTest, ConversionByKindAndApply) {
  const std::vector<std::uint8_t> cmyk_pixel = {10, 200, 30, 40};
  const std::vector<std::uint8_t> rgb_pixel = {250, 120, 5};
  const CmykaPixel converted_cmyk = convert_pixel(stored_transform(ColorType::CMYK), cmyk_pixel);
  const CmykaPixel converted_rgb = convert_pixel(stored_transform(ColorType::RGB), rgb_pixel);
  ASSERT_NE(first_four(converted_cmyk), first_four(cmyk_pixel));

  const SharedImage cmyk = uniform_image(ColorType::CMYK, 2, 2, cmyk_pixel);
  EXPECT_EQ(sampler_for(cmyk, 1.0, 1.0, false)->ink_values(0, 0), first_four(cmyk_pixel));
  EXPECT_EQ(sampler_for(cmyk, 1.0, 1.0, true)->ink_values(0, 0), first_four(converted_cmyk));
  const SharedImage rgb = uniform_image(ColorType::RGB, 2, 2, rgb_pixel);
  EXPECT_EQ(sampler_for(rgb, 1.0, 1.0, false)->ink_values(1, 1), first_four(converted_rgb));
  EXPECT_EQ(sampler_for(rgb, 1.0, 1.0, true)->ink_values(1, 1), first_four(converted_rgb));
}

// A uniform ink value v over a whole 1024 × 1024 tile of print positions fires v × 4096 dots.
TEST(SamplerTest, UniformValueFiresItsShareOfATile) {
  const auto sampler =
      sampler_for(uniform_image(ColorType::CMYK, 3, 3, {0, 1, 128, 255}), 0.001, 0.002);
  std::array<int, 4> dots{};
  for (std::uint64_t row = 0; row < 1024; ++row) {
    for (std::uint64_t column = 0; column < 1024; ++column) {
      const std::uint8_t dot = sampler->sample(row, column);
      for (int k = 0; k < 4; ++k) dots[k] += (dot >> k) & 1;
    }
  }
  EXPECT_EQ(dots, (std::array<int, 4>{0, 4096, 128 * 4096, 255 * 4096}));
}

// Many threads sample one sampler at once and get what one thread gets.
TEST(SamplerTest, ManyThreadsShareOneSampler) {
  for (const ColorType type : {ColorType::RGB, ColorType::RGBA, ColorType::CMYK}) {
    const auto sampler =
        sampler_for(random_image(type, 50, 40, 8), 0.31, 0.43, true, {100, 80, 120, 100}, 1);
    constexpr std::uint64_t kRows = 96, kColumns = 160;
    std::vector<std::uint8_t> expected(kRows * kColumns);
    for (std::uint64_t i = 0; i < expected.size(); ++i) {
      expected[i] = sampler->sample(i / kColumns, i % kColumns);
    }
    constexpr int kThreads = 8;
    std::vector<std::vector<std::uint8_t>> got(kThreads,
                                               std::vector<std::uint8_t>(expected.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread walks the raster from a different start, so they meet on the same pixels.
        for (std::uint64_t n = 0; n < expected.size(); ++n) {
          const std::uint64_t i = (n + static_cast<std::uint64_t>(t) * 1931) % expected.size();
          got[t][i] = sampler->sample(i / kColumns, i % kColumns);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
  }
}

}  // namespace
}  // namespace engine::tintra3
