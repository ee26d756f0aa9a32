// The steps of a thumbnail one by one: its size, the refusals before allocation, the cubic
// kernel, the resampled sRGB frame (against Pillow's ImageCms) and the Y'CbCr planes, each the
// same bytes whether its rows are made on one thread or cut into bands on several.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "../support/pillow_reference.hpp"
#include "primitive/cubic_tap.hpp"
#include "primitive/thumbnail_frame.hpp"
#include "primitive/ycbcr_planes.hpp"

namespace engine::primitive {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(ThumbnailSizeTest, LongerSideGetsTheWidthDividedBeforeMultiplied) {
  struct Case {
    std::uint64_t w, h, n;
    ThumbnailSize expected;
  };
  for (const Case& c : {
           Case{4000, 3000, 200, {200, 150}}, Case{3000, 4000, 200, {150, 200}},
           Case{1000, 1000, 256, {256, 256}}, Case{1001, 1000, 256, {256, 255}},  // truncated
           Case{55, 11, 300, {300, 59}},  // 11 × (300 ÷ 55) = 59.99...; 11 × 300 ÷ 55 = 60
           Case{1000, 10, 200, {200, 2}},
           Case{100, 100, 1000, {1000, 1000}},  // larger than the image
           Case{1, 1, 0, {0, 0}}, Case{640, 480, 1, {1, 0}}, Case{1, 1, kMax64, {kMax64, kMax64}},
           Case{3, 2, kMax64, {kMax64, 12297829382473033728u}},  // 2 × (2^64 ÷ 3) in double
       }) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " at " << c.n);
    EXPECT_EQ(thumbnail_size(c.w, c.h, c.n), c.expected);
  }
}

TEST(ThumbnailSizeTest, RefusedOutsideTheEncoderRange) {
  struct Case {
    ThumbnailSize size;
    const char* error;  // nullptr: accepted
  };
  for (const Case& c : {
           Case{{16, 16}, nullptr},
           Case{{65535, 65535}, nullptr},
           Case{
               {15, 100},
               "thumbnail width of 15 pixels is outside the encoder's range of 16 to 65535 pixels"},
           Case{
               {200, 2},
               "thumbnail height of 2 pixels is outside the encoder's range of 16 to 65535 pixels"},
           Case{{0, 0},
                "thumbnail width of 0 pixels is outside the encoder's range of 16 to 65535 pixels"},
           Case{{65536, 100},
                "thumbnail width of 65536 pixels is outside the encoder's range of 16 to 65535 "
                "pixels"},
           Case{{kMax64, kMax64},
                "thumbnail width of 18446744073709551615 pixels is outside the encoder's range of "
                "16 to 65535 pixels"},
       }) {
    SCOPED_TRACE(testing::Message() << c.size.width << " x " << c.size.height);
    auto checked = check_thumbnail_size(c.size);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text, c.error);
    }
  }
}

TEST(CubicTapTest, IsTheCatmullRomKernel) {
  // Endpoints exactly.
  EXPECT_EQ(cubic_tap(0.3f, 0.7f, 0.1f, 0.9f, 0.0f, 0.0f), 0.7f);
  EXPECT_NEAR(cubic_tap(0.3f, 0.7f, 0.1f, 0.9f, 1.0f, 0.5f), 0.1f, 1e-6);
  // Against the kernel's weights (cubic convolution, a = -0.5) at several positions.
  const float p[4] = {0.25f, 0.8f, 0.4f, 0.05f};
  for (float t : {0.125f, 0.3f, 0.5f, 0.77f}) {
    const double d = t;
    const double w0 = (-d * d * d + 2 * d * d - d) / 2;
    const double w1 = (3 * d * d * d - 5 * d * d + 2) / 2;
    const double w2 = (-3 * d * d * d + 4 * d * d + d) / 2;
    const double w3 = (d * d * d - d * d) / 2;
    EXPECT_NEAR(cubic_tap(p[0], p[1], p[2], p[3], t, t * 0.5f),
                w0 * p[0] + w1 * p[1] + w2 * p[2] + w3 * p[3], 1e-6);
  }
}

TEST(YCbCrTest, PrimariesAndGreysInLimitedRange) {
  struct Case {
    std::uint8_t r, g, b;
    std::array<std::uint8_t, 3> expected;
  };
  for (const Case& c : {Case{255, 255, 255, {235, 128, 128}}, Case{0, 0, 0, {16, 128, 128}},
                        Case{255, 0, 0, {63, 103, 240}}, Case{0, 255, 0, {173, 42, 27}},
                        Case{0, 0, 255, {32, 240, 118}}, Case{128, 128, 128, {126, 128, 128}}}) {
    SCOPED_TRACE(testing::Message() << int(c.r) << " " << int(c.g) << " " << int(c.b));
    EXPECT_EQ(ycbcr_from_rgb(c.r, c.g, c.b), c.expected);
  }
}

TEST(YCbCrTest, PlanesInRowOrderAndAlphaUsedOnlyBelow255) {
  // Three pixels: red, green, blue; alpha 255 everywhere, then one byte lowered.
  std::vector<std::uint8_t> frame = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255};
  YCbCrPlanes opaque = to_ycbcr_planes(frame, 3, 1);
  EXPECT_EQ(opaque.y, (std::vector<std::uint8_t>{63, 173, 32}));
  EXPECT_EQ(opaque.cb, (std::vector<std::uint8_t>{103, 42, 240}));
  EXPECT_EQ(opaque.cr, (std::vector<std::uint8_t>{240, 27, 118}));
  EXPECT_EQ(opaque.alpha, (std::vector<std::uint8_t>{255, 255, 255}));
  EXPECT_FALSE(opaque.alpha_used);
  frame[11] = 254;
  YCbCrPlanes translucent = to_ycbcr_planes(frame, 3, 1);
  EXPECT_EQ(translucent.alpha, (std::vector<std::uint8_t>{255, 255, 254}));
  EXPECT_TRUE(translucent.alpha_used);
}

SharedImage make_image(ColorType type, std::uint64_t width, std::uint64_t height,
                       std::vector<std::uint8_t> data) {
  return std::make_shared<const ImageBuffer>(type, width, height, std::move(data));
}

// At the image's own size every tap lands on a source pixel, so the frame is the colour transform
// of the image itself: compared with Pillow's conversion of the same pixels.
TEST(ResampleToSrgbTest, AtScaleOneEqualsPillowsTransform) {
  const auto reference = test::read_pillow_reference();
  struct Case {
    const char* name;
    ColorType type;
    std::uint64_t side;
  };
  for (const Case& c :
       {Case{"thumb-rgb", ColorType::RGB, 27}, Case{"thumb-cmyk", ColorType::CMYK, 25}}) {
    SCOPED_TRACE(c.name);
    const auto& pixels = reference.at(c.name);
    ASSERT_EQ(pixels.size(), c.side * c.side);
    std::vector<std::uint8_t> data;
    for (const auto& p : pixels) data.insert(data.end(), p.source.begin(), p.source.end());
    auto frame = resample_to_srgb(*make_image(c.type, c.side, c.side, data), {c.side, c.side});
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->size(), pixels.size() * 4);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const std::uint8_t* rgba = frame->data() + i * 4;
      const auto& expected = pixels[i].expected;
      if (rgba[0] != expected[0] || rgba[1] != expected[1] || rgba[2] != expected[2] ||
          rgba[3] != 255) {
        ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// A 4 × 1 RGBA ramp upsampled to 8 × 2: the taps clamp at the edges, every column follows the
// kernel, and the alpha byte is the resampled alpha. The colour is grey, which the stored sRGB
// profile maps to itself within a level, so the kernel's values show through.
TEST(ResampleToSrgbTest, UpsamplesWithTheCubicKernelAndCarriesAlpha) {
  const std::vector<std::uint8_t> ramp = {0,   0,   0,   0,   60,  60,  60,  80,
                                          180, 180, 180, 160, 255, 255, 255, 255};
  auto frame = resample_to_srgb(*make_image(ColorType::RGBA, 4, 1, ramp), {8, 2});
  ASSERT_TRUE(frame.has_value());
  const float a[4] = {0, 80.0f / 255, 160.0f / 255, 1};
  for (std::uint64_t x = 0; x < 8; ++x) {
    // Source position x / 2: floor x / 2, fraction 0 or 0.5; taps clamped to 0..3.
    const long f = static_cast<long>(x / 2);
    auto tap = [&](long i) { return a[std::clamp(i, 0L, 3L)]; };
    const float t = (x % 2) * 0.5f;
    const float expected = std::clamp(
        cubic_tap(tap(f - 1), tap(f), tap(f + 1), tap(f + 2), t, t * 0.5f) * 255.0f, 0.0f, 255.0f);
    for (std::uint64_t y = 0; y < 2; ++y) {
      SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
      EXPECT_EQ((*frame)[(y * 8 + x) * 4 + 3], static_cast<std::uint8_t>(expected));
    }
  }
  // Grey in, grey out: the three colour bytes stay equal and rise along the row.
  int previous = -1;
  for (std::uint64_t x = 0; x < 8; ++x) {
    const std::uint8_t* p = frame->data() + x * 4;
    EXPECT_NEAR(p[0], p[1], 1);
    EXPECT_NEAR(p[1], p[2], 1);
    EXPECT_GE(int(p[1]), previous);
    previous = p[1];
  }
}

TEST(ResampleToSrgbTest, OpaqueTypesGetAlpha255) {
  for (ColorType type : {ColorType::RGB, ColorType::CMYK}) {
    const std::size_t channels = channel_count(type);
    std::vector<std::uint8_t> data(3 * 3 * channels);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37);
    auto frame = resample_to_srgb(*make_image(type, 3, 3, data), {5, 4});
    ASSERT_TRUE(frame.has_value());
    for (std::size_t i = 3; i < frame->size(); i += 4) ASSERT_EQ((*frame)[i], 255);
  }
}

// Noise in every channel (and in alpha for RGBA), so that any row computed from the wrong
// source rows, or written to the wrong place, shows.
SharedImage noise_image(ColorType type, std::uint64_t width, std::uint64_t height) {
  std::mt19937 random(static_cast<unsigned>(width * 31 + height));
  std::vector<std::uint8_t> data(width * height * channel_count(type));
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  return make_image(type, width, height, std::move(data));
}

// One thread is the plain loop over every row; the bands must not change a byte of the frame or
// of the planes, whatever the number of threads and however the rows divide.
TEST(ThumbnailBandsTest, FrameAndPlanesAreTheSameOnAnyNumberOfThreads) {
  struct Case {
    ColorType type;
    std::uint64_t image_width, image_height;
    ThumbnailSize size;
  };
  for (const Case& c :
       {Case{ColorType::RGB, 601, 403, {256, 171}}, Case{ColorType::RGBA, 403, 601, {115, 173}},
        Case{ColorType::CMYK, 300, 200, {64, 43}},
        Case{ColorType::RGB, 9, 7, {50, 3}}}) {  // fewer rows than threads
    SCOPED_TRACE(testing::Message() << channel_count(c.type) << " channels to " << c.size.width
                                    << " x " << c.size.height);
    const SharedImage image = noise_image(c.type, c.image_width, c.image_height);
    auto reference = resample_to_srgb(*image, c.size, {}, 1);
    ASSERT_TRUE(reference.has_value());
    const YCbCrPlanes planes = to_ycbcr_planes(*reference, c.size.width, c.size.height, {}, 1);
    for (unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      auto frame = resample_to_srgb(*image, c.size, {}, threads);
      ASSERT_TRUE(frame.has_value());
      EXPECT_TRUE(*frame == *reference);
      const YCbCrPlanes banded =
          to_ycbcr_planes(*reference, c.size.width, c.size.height, {}, threads);
      EXPECT_TRUE(banded.y == planes.y && banded.cb == planes.cb && banded.cr == planes.cr &&
                  banded.alpha == planes.alpha);
      EXPECT_EQ(banded.alpha_used, planes.alpha_used);
    }
  }
}

// Alpha below 255 in one pixel of one band, for each band in turn: the planes report alpha used
// whichever band saw it.
TEST(ThumbnailBandsTest, AlphaInAnyBandMarksThePlanesAsUsingAlpha) {
  constexpr std::uint64_t kWidth = 4, kHeight = 9;
  for (std::uint64_t row = 0; row < kHeight; ++row) {
    SCOPED_TRACE(testing::Message() << "row " << row);
    std::vector<std::uint8_t> frame(kWidth * kHeight * 4, 255);
    EXPECT_FALSE(to_ycbcr_planes(frame, kWidth, kHeight, {}, 3).alpha_used);
    frame[(row * kWidth + 2) * 4 + 3] = 254;
    EXPECT_TRUE(to_ycbcr_planes(frame, kWidth, kHeight, {}, 3).alpha_used);
  }
}

}  // namespace
}  // namespace engine::primitive
