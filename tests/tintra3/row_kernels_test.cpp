// The row kernels of every instruction set against the scalar ones and the per-position form:
// the kernels themselves on rows of random bytes (runs of every length around the lane counts,
// fractions at the ends of the cubic taps, lanes that read within a window and lanes that do
// not), and whole samplers on a table of sources (RGB, RGBA, CMYK, and files loaded from
// ImageMagick's fixtures: 16-bit PNGs, a CMYK TIFF; the loaders refuse grey files and 16-bit
// TIFFs), sizes, scales and intensities, comparing ink values byte for byte; the screening of a
// row against the per-position rule; and the gathered colour lookups against the colour table.
// A target the processor lacks is reported as skipped.

#include "tintra3/operations/intensity/row_kernels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"
#include "primitive/loaders/load_image.hpp"
#include "tintra3/operations/intensity/color_table.hpp"
#include "tintra3/operations/intensity/sampler.hpp"

namespace engine::tintra3 {
namespace {

using primitive::ColorType;

class RowKernelsTest : public ::testing::TestWithParam<SimdTarget> {
 protected:
  void SetUp() override {
    previous_ = row_kernels().target;
    kernels_ = row_kernels_for(GetParam());
    if (!kernels_) {
      GTEST_SKIP() << simd_target_name(GetParam()) << ": this processor lacks the instructions";
    }
    ASSERT_TRUE(use_row_kernels(GetParam()));
    ASSERT_EQ(row_kernels().target, GetParam());
  }
  void TearDown() override { use_row_kernels(previous_); }

  const RowKernels* kernels_ = nullptr;
  SimdTarget previous_ = SimdTarget::kScalar;
};

std::string target_name(const ::testing::TestParamInfo<SimdTarget>& info) {
  return std::string(simd_target_name(info.param));
}

INSTANTIATE_TEST_SUITE_P(Targets, RowKernelsTest, ::testing::ValuesIn(kSimdTargets), target_name);

const RowKernels& scalar() { return *row_kernels_for(SimdTarget::kScalar); }

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The fractions at the ends of the taps and between: 0 (the tap itself), the smallest steps away
// from 0 and 1, and ordinary ones.
const float kFractions[] = {0.0f, 1e-7f, 0.25f, 0.5f, 0.37f, 0.9999999f, 0.75f};

TEST_P(RowKernelsTest, DownTheRowsGivesTheScalarBits) {
  std::mt19937 rng(11);
  constexpr std::size_t kRowBytes = 300;
  std::vector<std::vector<std::uint8_t>> rows(4, std::vector<std::uint8_t>(kRowBytes));
  for (auto& row : rows) {
    // Extremes next to each other make the cubic overshoot both ends.
    for (auto& b : row) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? (rng() % 2) * 255 : rng());
  }
  const std::uint8_t* pointers[4] = {rows[0].data(), rows[1].data(), rows[2].data(),
                                     rows[3].data()};
  // Runs of every length from 1 to past four vectors of the widest target, each ending at the
  // end of the rows (so that a kernel reading past its run would read past the buffer, which
  // AddressSanitizer reports) and one at the start.
  // The units are the rows' bytes ÷ 255 at the runs; the results, down the four rows of units.
  const std::size_t lanes = kernels_->lanes;
  for (std::uint32_t length = 1; length <= 70; ++length) {
    const std::vector<ByteRun> runs = {{0, 0, 3}, {kRowBytes - length, 3, length}};
    const std::size_t count = 3 + length;
    std::vector<std::vector<float>> expected_units(4), units(4);
    for (std::size_t i = 0; i < 4; ++i) {
      expected_units[i].assign(count + lanes, 0.0f);
      units[i].assign(count + lanes, -1.0f);
      scalar().unit_runs(pointers[i], runs.data(), runs.size(), expected_units[i].data());
      kernels_->unit_runs(pointers[i], runs.data(), runs.size(), units[i].data());
      for (std::size_t j = 0; j < count; ++j) {
        ASSERT_TRUE(same_bits(expected_units[i][j], units[i][j])) << "unit " << j;
      }
      EXPECT_EQ(units[i][count], -1.0f) << "written past the last run";
    }
    const float* expected_rows[4] = {expected_units[0].data(), expected_units[1].data(),
                                     expected_units[2].data(), expected_units[3].data()};
    const float* rows_of_units[4] = {units[0].data(), units[1].data(), units[2].data(),
                                     units[3].data()};
    for (float t : kFractions) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " t " << t);
      std::vector<float> expected(count), got(count + lanes, -1.0f);
      scalar().interpolate_units(expected_rows, count, t, t * 0.5f, expected.data());
      kernels_->interpolate_units(rows_of_units, count, t, t * 0.5f, got.data());
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(same_bits(expected[i], got[i])) << "result " << i;
      }
      EXPECT_EQ(got.back(), -1.0f) << "written more than lanes - 1 past the results";
    }
  }
}

TEST_P(RowKernelsTest, AcrossGivesTheScalarBytes) {
  std::mt19937 rng(12);
  // Results as the down pass gives them: mostly in [0, 1], some beyond both ends.
  std::vector<float> rows_done(400);
  for (auto& v : rows_done) v = static_cast<float>(static_cast<int>(rng() % 1400) - 200) / 1000.0f;
  for (std::size_t channels : {3u, 4u}) {
    const std::size_t sources = rows_done.size() / channels - 40;
    // Taps of adjacent positions close together (within a window) and far apart (not), in and
    // out of order, for counts around the lane counts.
    for (std::size_t spread : {1u, 2u, 9u, 40u}) {
      for (std::size_t count = 1; count <= 40; ++count) {
        SCOPED_TRACE(::testing::Message()
                     << channels << " channels, spread " << spread << ", count " << count);
        std::vector<std::uint32_t> taps(4 * count);
        std::vector<float> t(count), half_t(count);
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t floor = (i * spread / 2 + rng() % (spread == 40 ? 40 : 1)) % sources;
          for (std::size_t j = 0; j < 4; ++j) {
            taps[4 * i + j] = static_cast<std::uint32_t>(std::min(floor + j, sources - 1));
          }
          t[i] = kFractions[rng() % std::size(kFractions)];
          half_t[i] = t[i] * 0.5f;
        }
        ColumnLanes reference, lanes;
        lay_out_columns(1, channels, count, taps.data(), t.data(), half_t.data(), reference);
        lay_out_columns(kernels_->lanes, channels, count, taps.data(), t.data(), half_t.data(),
                        lanes);
        std::vector<std::uint8_t> expected(reference.blocks), got(lanes.blocks * lanes.lanes);
        // The window of a block may reach 2 × lanes results past its base.
        std::vector<float> padded = rows_done;
        padded.resize(rows_done.size() + 2 * kernels_->lanes, 0.0f);
        scalar().interpolate_columns(padded.data(), view(reference), expected.data());
        kernels_->interpolate_columns(padded.data(), view(lanes), got.data());
        for (std::size_t lane = 0; lane < count * channels; ++lane) {
          ASSERT_EQ(expected[lane], got[lane]) << "lane " << lane;
        }
      }
    }
  }
}

// Whole samplers: the batch form on the chosen target against the per-position form.

struct SamplerCase {
  std::string source;  // a kind of generated image, or an ImageMagick command making a file
  std::uint64_t width, height;
  double x_scale, y_scale;
  bool icc_transformation = false;
  std::array<std::int32_t, 4> intensities{100, 100, 100, 100};
};

primitive::SharedImage random_image(ColorType type, std::uint64_t width, std::uint64_t height) {
  std::mt19937 rng(static_cast<unsigned>(width * 7 + height));
  std::vector<std::uint8_t> data(width * height * primitive::channel_count(type));
  for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? (rng() % 2) * 255 : rng());
  return std::make_shared<const primitive::ImageBuffer>(type, width, height, std::move(data));
}

// A file made by ImageMagick from `options` (a noise picture of the case's size), loaded by the
// engine's own loader.
primitive::SharedImage loaded_image(const SamplerCase& c, const std::string& options,
                                    const std::string& file) {
  test::TempDir dir;
  const std::string path = (dir.path() / file).string();
  const std::string command = "convert -size " + std::to_string(c.width) + "x" +
                              std::to_string(c.height) + " " + options + " " + path +
                              " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  auto loaded = primitive::load_image(path);
  EXPECT_TRUE(loaded.has_value()) << command << ": " << (loaded ? "" : loaded.error().to_string());
  return loaded ? loaded->image : nullptr;
}

primitive::SharedImage make_image(const SamplerCase& c) {
  if (c.source == "RGB") return random_image(ColorType::RGB, c.width, c.height);
  if (c.source == "RGBA") return random_image(ColorType::RGBA, c.width, c.height);
  if (c.source == "CMYK") return random_image(ColorType::CMYK, c.width, c.height);
  if (c.source == "rgba16") {
    return loaded_image(c, "plasma:fractal -alpha set -channel A -fx 'i%3' +channel -depth 16",
                        "rgba16.png");
  }
  if (c.source == "rgb16") return loaded_image(c, "plasma:fractal -depth 16", "rgb16.png");
  if (c.source == "cmyk-tiff") {
    return loaded_image(c, "plasma:fractal -colorspace CMYK -depth 8", "cmyk.tif");
  }
  ADD_FAILURE() << "unknown source " << c.source;
  return nullptr;
}

// The x scale of an image `width` wide printed at `dpi` with horizontal calibration `h`, as the
// device set-up works it out.
double x_scale(std::uint64_t width, double dpi, double h) {
  const auto print = static_cast<std::uint64_t>(static_cast<double>(width) * (dpi / 370.0 * h));
  return static_cast<double>(width) / static_cast<double>(print);
}

// Screening a row gives, position by position, the dot byte of the per-position rule
// (tintra3::screen), in every no_filter mode, for the column layouts that jobs screen: adjacent
// columns (one pass), every other column (multi-pass), adjacent columns across the edge of the
// matrix's tile, scattered ones, and counts around the lane counts; values of 0 and 255 among
// random ones.
TEST_P(RowKernelsTest, ScreeningGivesThePerPositionDots) {
  std::mt19937 random(77);
  struct Layout {
    const char* name;
    std::uint64_t first;
    std::uint64_t step;  // 0: scattered, ascending
  };
  const Layout layouts[] = {{"adjacent", 0, 1},
                            {"adjacent, from a later tile", 2048 + 300, 1},
                            {"adjacent across the tile's edge", 1024 - 21, 1},
                            {"every other column", 1024 - 40, 2},
                            {"scattered", 5, 0}};
  for (const Layout& layout : layouts) {
    for (const std::size_t count : {1u, 3u, 4u, 7u, 16u, 17u, 33u, 136u}) {
      std::vector<std::uint64_t> columns(count);
      std::uint64_t column = layout.first;
      for (std::uint64_t& c : columns) {
        c = column;
        column += layout.step ? layout.step : 1 + random() % 700;
      }
      std::vector<InkValues> values(count);
      for (InkValues& v : values) {
        for (std::uint8_t& ink : v) {
          const unsigned pick = random() % 8;
          ink = pick == 0 ? 0 : pick == 1 ? 255 : static_cast<std::uint8_t>(random());
        }
      }
      for (const std::uint64_t row : {0u, 5u, 1029u}) {
        for (const std::uint8_t no_filter : {0, 1, 2, 3}) {
          SCOPED_TRACE(::testing::Message() << layout.name << ", " << count << " positions, row "
                                            << row << ", no_filter " << int(no_filter));
          std::vector<std::uint8_t> dots(count + 1, 0xEE);  // the byte past the end stays
          kernels_->screen_row(reinterpret_cast<const std::uint8_t*>(values.data()), columns.data(),
                               count, ThresholdMatrix::cell(row, 0), screen_keep(no_filter),
                               dots.data());
          for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(dots[i], screen(row, columns[i], values[i], no_filter)) << "position " << i;
          }
          EXPECT_EQ(dots[count], 0xEE);
        }
      }
    }
  }
}

// The gathered colour lookups give, pixel by pixel, what ColorTable::find gives the pixel's key
// (and 0xFFFFFFFF where it finds nothing), for RGB and RGBA pixels, counts around the lane
// count, and rows with and without colours not filled; they look up whole vectors only, write
// nothing past them, and say whether one was missing.
TEST_P(RowKernelsTest, GatheredColourLookupsGiveTheTablesEntries) {
  if (!kernels_->look_up_colors) GTEST_SKIP() << "this target looks colours up one at a time";
  const ColorTable table;
  std::mt19937 random(91);
  for (const std::size_t channels : {3u, 4u}) {
    for (const std::size_t count : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 200u}) {
      for (const bool all_filled : {false, true}) {
        SCOPED_TRACE(::testing::Message() << channels << " channels, " << count << " pixels"
                                          << (all_filled ? ", all filled" : ""));
        std::vector<std::uint8_t> pixels(count * channels + 64);
        for (std::uint8_t& byte : pixels) byte = static_cast<std::uint8_t>(random());
        std::vector<std::uint32_t> expected(count);
        bool expect_missed = false;
        const std::size_t whole = count - count % kernels_->lanes;
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint32_t key = ColorTable::key(&pixels[i * channels]);
          if (all_filled || random() % 3 != 0)
            table.fill(key, static_cast<std::uint32_t>(random()));
          std::uint32_t cmyk = 0;
          expected[i] = table.find(key, cmyk) ? cmyk : 0xFFFFFFFFu;
          if (i < whole && expected[i] == 0xFFFFFFFFu) expect_missed = true;
        }
        std::vector<std::uint32_t> out(count + 1, 0xEEEEEEEEu);
        bool missed = false;
        const std::size_t done = kernels_->look_up_colors(
            pixels.data(), channels, count, table.stored_entries(), out.data(), missed);
        ASSERT_EQ(done, whole);
        for (std::size_t i = 0; i < done; ++i) ASSERT_EQ(out[i], expected[i]) << "pixel " << i;
        EXPECT_EQ(out[done], 0xEEEEEEEEu);
        EXPECT_EQ(missed, expect_missed);
      }
    }
  }
}

TEST_P(RowKernelsTest, SamplersGiveThePerPositionInkValues) {
  const SamplerCase cases[] = {
      {"RGB", 41, 23, 0.5, 0.5},
      {"RGB", 41, 23, 0.37, 1.9, true, {50, 150, -5, 100}},
      {"RGB", 1, 1, 0.5, 0.5},
      {"RGB", 1, 9, 0.013, 0.7},
      {"RGB", 9, 1, 2.6, 0.31},
      {"RGB", 41, 23, 1.0, 1.0},  // every fraction 0
      {"RGB", 41, 23, 7.3, 3.3},  // taps far apart: no window
      {"RGB", 41, 23, x_scale(41, 740, 0.001), 0.5},
      {"RGB", 41, 23, x_scale(41, 740, 1.37), 0.5},
      {"RGB", 41, 23, x_scale(41, 370, 1.0), 0.5},
      {"RGBA", 41, 23, 0.73, 0.5},
      {"RGBA", 37, 5, 2.6, 0.31, false, {100, 90, 110, 0}},
      {"RGBA", 1, 1, 0.3, 0.3},
      {"CMYK", 41, 23, 0.5, 0.25},
      {"CMYK", 41, 23, 0.61, 1.3, true, {100, 100, 70, 130}},
      {"CMYK", 3, 2, 3.1, 3.3, true},
      {"CMYK", 41, 23, 0.5, 0.5, false, {0, 1, 99, 101}},
      {"CMYK", 41, 23, 0.5, 0.5, false, {-2147483647 - 1, 2147483647, 1000, -1}},
      {"RGB", 41, 23, 0.5, 0.5, false, {0, 0, 0, 0}},
      {"rgba16", 33, 19, 0.45, 0.5, false, {120, 100, 100, 80}},
      {"rgb16", 33, 19, 0.45, 1.5},
      {"cmyk-tiff", 33, 19, 0.45, 0.5, true},
      {"cmyk-tiff", 33, 19, 1.45, 0.5, false},
  };
  for (const SamplerCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.source << " " << c.width << "x" << c.height << " scale " << c.x_scale << " x "
                 << c.y_scale << " icc " << c.icc_transformation);
    auto image = make_image(c);
    ASSERT_TRUE(image);
    auto transform = create_print_transform(image->color_type(), false, "", "");
    ASSERT_TRUE(transform.has_value());
    const auto sampler = make_sampler(
        {std::move(image), c.x_scale, c.y_scale, c.icc_transformation, c.intensities, 0},
        std::move(*transform));
    // Counts that are no multiple of any lane count and some that are, adjacent from the
    // left edge, from inside, past the right edge, and scattered with repeats.
    std::mt19937_64 rng(3);
    std::vector<std::vector<std::uint64_t>> batches;
    for (std::size_t count : {1u, 2u, 3u, 5u, 7u, 13u, 16u, 17u, 31u, 33u, 128u}) {
      for (std::uint64_t first : {0u, 11u, 400u}) {
        std::vector<std::uint64_t>& batch = batches.emplace_back();
        for (std::uint64_t x = first; x < first + count; ++x) batch.push_back(x);
      }
    }
    std::vector<std::uint64_t>& scattered = batches.emplace_back();
    for (int i = 0; i < 50; ++i) scattered.push_back(rng() % 120);
    scattered.push_back(scattered.front());

    std::size_t compared = 0;
    for (const auto& columns : batches) {
      SampleColumns prepared;
      sampler->prepare_columns(columns, prepared);
      ASSERT_EQ(prepared.kernels, kernels_);
      std::vector<InkValues> values(columns.size());
      for (std::uint64_t row : {0u, 1u, 2u, 7u, 22u, 45u, 300u}) {
        sampler->ink_values_row(row, prepared, values, std::nullopt);
        for (std::size_t i = 0; i < columns.size(); ++i) {
          ASSERT_EQ(values[i], sampler->ink_values(row, columns[i]))
              << "row " << row << " column " << columns[i];
          ++compared;
        }
      }
    }
    EXPECT_GT(compared, 0u);
  }
}

}  // namespace
}  // namespace engine::tintra3
