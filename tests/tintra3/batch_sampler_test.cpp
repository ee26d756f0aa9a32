// The samplers' batch form against their per-position form: for every kind, scales up and down,
// columns in any order, repeated and past the image's edges, and many threads sharing the
// colour memo, ink_values_row gives exactly ink_values at every position.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "tintra3/operations/intensity/sampler.hpp"

namespace engine::tintra3 {
namespace {

using primitive::ColorType;

primitive::SharedImage random_image(ColorType type, std::uint64_t width, std::uint64_t height,
                                    unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> data(width * height * primitive::channel_count(type));
  for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
  return std::make_shared<const primitive::ImageBuffer>(type, width, height, std::move(data));
}

std::unique_ptr<const Sampler> make(primitive::SharedImage image, double x_scale, double y_scale,
                                    bool icc_transformation,
                                    std::array<std::int32_t, 4> intensities) {
  const ColorType type = image->color_type();
  auto transform = create_print_transform(type, false, "", "");
  EXPECT_TRUE(transform.has_value());
  return make_sampler({std::move(image), x_scale, y_scale, icc_transformation, intensities, 0},
                      std::move(*transform));
}

// Which row each call says comes next: none, the right one, or one that does not come.
enum class Ahead { kNone, kNextRow, kOtherRow };

// Compares every row of [0, rows) for `columns`; returns the number of positions compared.
std::size_t compare_rows(const Sampler& sampler, const std::vector<std::uint64_t>& columns,
                         std::uint64_t rows, Ahead ahead = Ahead::kNextRow) {
  SampleColumns prepared;
  sampler.prepare_columns(columns, prepared);
  std::vector<InkValues> values(columns.size());
  std::size_t compared = 0;
  for (std::uint64_t row = 0; row < rows; ++row) {
    std::optional<std::uint64_t> next;
    if (ahead == Ahead::kNextRow) next = row + 1;
    if (ahead == Ahead::kOtherRow) next = row + 2;
    sampler.ink_values_row(row, prepared, values, next);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const InkValues expected = sampler.ink_values(row, columns[i]);
      if (values[i] != expected) {
        ADD_FAILURE() << "row " << row << " column " << columns[i];
        return compared;
      }
      ++compared;
    }
  }
  return compared;
}

TEST(BatchSampler, RowsGiveTheInkValuesOfEachPosition) {
  struct Case {
    ColorType type;
    bool icc_transformation;
    double x_scale, y_scale;
    std::array<std::int32_t, 4> intensities;
  };
  const Case cases[] = {
      {ColorType::RGB, false, 0.5, 0.5, {100, 100, 100, 100}},
      {ColorType::RGB, true, 0.37, 1.9, {50, 150, -5, 100}},
      {ColorType::RGBA, false, 0.73, 0.5, {100, 100, 100, 100}},
      {ColorType::RGBA, false, 2.6, 0.31, {100, 90, 110, 0}},
      {ColorType::CMYK, false, 0.5, 0.25, {100, 100, 100, 100}},
      {ColorType::CMYK, true, 0.61, 1.3, {100, 100, 70, 130}},
      {ColorType::CMYK, true, 3.1, 3.3, {100, 100, 100, 100}},
  };
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.type) << " icc_transformation " << c.icc_transformation
                 << " scale " << c.x_scale << " x " << c.y_scale);
    const auto sampler = make(random_image(c.type, 41, 23, 9), c.x_scale, c.y_scale,
                              c.icc_transformation, c.intensities);
    // Adjacent columns, every other column, shuffled columns with repeats, and columns past the
    // right edge of the image.
    std::vector<std::uint64_t> adjacent, every_other, scattered;
    for (std::uint64_t x = 0; x < 128; ++x) adjacent.push_back(x);
    for (std::uint64_t x = 1; x < 256; x += 2) every_other.push_back(x);
    for (int i = 0; i < 100; ++i) scattered.push_back(rng() % 200);
    scattered.push_back(scattered.front());
    EXPECT_EQ(compare_rows(*sampler, adjacent, 60), 128u * 60);
    EXPECT_EQ(compare_rows(*sampler, adjacent, 60, Ahead::kNone), 128u * 60);
    EXPECT_EQ(compare_rows(*sampler, adjacent, 60, Ahead::kOtherRow), 128u * 60);
    EXPECT_EQ(compare_rows(*sampler, every_other, 60), 128u * 60);
    EXPECT_EQ(compare_rows(*sampler, scattered, 60), 101u * 60);
    EXPECT_EQ(compare_rows(*sampler, {}, 3), 0u);
  }
}

// A row resampled ahead is used only by a call for that row with the same preparation: not
// after other columns were prepared into the same storage, and not by another row.
TEST(BatchSampler, ARowResampledAheadServesOnlyThatRowAndPreparation) {
  for (ColorType type : {ColorType::RGB, ColorType::RGBA}) {
    SCOPED_TRACE(static_cast<int>(type));
    const auto sampler =
        make(random_image(type, 37, 29, 11), 0.45, 0.4, false, {100, 100, 100, 100});
    std::vector<std::uint64_t> left, right;
    for (std::uint64_t x = 0; x < 40; ++x) left.push_back(x);
    for (std::uint64_t x = 40; x < 80; ++x) right.push_back(x);
    SampleColumns prepared;
    std::vector<InkValues> values(40);
    const auto expect_row = [&](std::uint64_t row, const std::vector<std::uint64_t>& columns) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        ASSERT_EQ(values[i], sampler->ink_values(row, columns[i])) << row << ", " << columns[i];
      }
    };
    // Bottom up, each call naming the row above.
    sampler->prepare_columns(left, prepared);
    for (std::uint64_t row = 50; row-- > 40;) {
      sampler->ink_values_row(row, prepared, values, row - 1);
      expect_row(row, left);
    }
    // Row 39 was resampled ahead for `left`; the same storage now holds `right`.
    sampler->prepare_columns(right, prepared);
    sampler->ink_values_row(39, prepared, values, 12);
    expect_row(39, right);
    // Row 12 was resampled ahead; row 13 comes instead, then 12.
    sampler->ink_values_row(13, prepared, values, std::nullopt);
    expect_row(13, right);
    sampler->ink_values_row(12, prepared, values, std::nullopt);
    expect_row(12, right);
  }
}

// Threads that fill the colour memo at the same time still each get the per-position values.
TEST(BatchSampler, ThreadsShareTheColourMemo) {
  for (ColorType type : {ColorType::RGB, ColorType::CMYK}) {
    const auto sampler =
        make(random_image(type, 64, 64, 3), 0.43, 0.47, true, {100, 100, 100, 100});
    std::vector<std::size_t> compared(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < compared.size(); ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::uint64_t> columns;
        for (std::uint64_t x = t; x < 150; ++x) columns.push_back(x);
        compared[t] = compare_rows(*sampler, columns, 140);
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < compared.size(); ++t) EXPECT_EQ(compared[t], (150u - t) * 140);
  }
}

}  // namespace
}  // namespace engine::tintra3
