// The preview against a printer model written here from the job geometry's rules: each test
// job prints a known picture, the head files say which nozzle printed what in every swath,
// and the preview must give the picture back.
#include "zvcontainer/preview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "primitive/stored_profiles.hpp"
#include "tintra3/operations/intensity/screen.hpp"
#include "tools_test_support.hpp"
#include "zvcontainer/container.hpp"
#include "zvcontainer/soft_proof.hpp"

namespace zvcontainer {
namespace {

using testing::ScratchDir;
using testing::TestJob;
namespace fs = std::filesystem;

using Rgb = std::array<std::uint8_t, 3>;
constexpr Rgb kWhite{255, 255, 255};
constexpr std::array<Rgb, 4> kInkColour = {Rgb{0, 255, 255}, Rgb{255, 0, 255}, Rgb{255, 255, 0},
                                           Rgb{0, 0, 0}};

// Four vertical bars (cyan, magenta, yellow, black) over the top 30 raster rows of a 256-dot
// wide print, white below.
std::uint8_t bars(std::uint64_t r, std::uint64_t x) {
  if (r >= 30 || x >= 256) return 0;
  return static_cast<std::uint8_t>(1u << (x / 64));
}

Rgb bars_colour(std::uint64_t r, std::uint64_t x) {
  const std::uint8_t dot = bars(r, x);
  return dot == 0 ? kWhite : kInkColour[std::countr_zero(dot)];
}

// Where nozzle j of swath s prints, as the job geometry defines it: the job column, or none for
// a nozzle idle in this swath.
std::optional<std::uint64_t> model_column(const TestJob& job, std::uint64_t s, std::size_t j) {
  if (job.passes == 1) return 128 * s + j;
  // Two passes: four segments of 32 nozzles; the schedule switches segments on from the right.
  const std::size_t q = j / 32;
  if (q < 3 - std::min<std::uint64_t>(s, 3)) return std::nullopt;
  const std::int64_t step = static_cast<std::int64_t>(s) + 1 + static_cast<std::int64_t>(q) - 4;
  const std::uint64_t base = step > 0 ? static_cast<std::uint64_t>(step) * 32 : 0;
  return 2 * (base + j % 32) + (s % 2 == 0 ? 1 : 0);
}

// The raster row that row y of swath s shows: |voffset| blank rows after (positive) or before
// (negative) the raster in bidirectional jobs, whose even swaths run bottom to top.
std::optional<std::uint64_t> model_row(const TestJob& job, std::uint64_t s, std::uint64_t y) {
  const std::uint64_t gap =
      job.bidirectional ? static_cast<std::uint64_t>(std::abs(job.voffset)) : 0;
  std::uint64_t r = y;
  if (job.voffset >= 0) {
    if (y >= job.print_height) return std::nullopt;
  } else {
    if (y < gap) return std::nullopt;
    r = y - gap;
  }
  if (job.bidirectional && s % 2 == 0) r = job.print_height - 1 - r;
  return r;
}

TestJob printing(TestJob job) {
  job.width = 256;
  job.print_height = 40;
  job.dots = [job](std::uint64_t s, std::uint64_t y, std::size_t j) -> std::uint8_t {
    const auto x = model_column(job, s, j);
    const auto r = model_row(job, s, y);
    return x && r ? bars(*r, *x) : 0;
  };
  return job;
}

Rgb pixel(const PreviewImage& image, std::uint32_t px, std::uint32_t py) {
  const std::size_t at = 3 * (static_cast<std::size_t>(py) * image.width + px);
  return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

PreviewImage render(const std::filesystem::path& path, PreviewOptions options) {
  auto source = FileSource::open(path);
  EXPECT_TRUE(source.has_value());
  auto container = Container::open(std::move(*source));
  EXPECT_TRUE(container.has_value()) << container.error().to_string();
  auto image = render_preview(*container, options);
  EXPECT_TRUE(image.has_value()) << image.error().to_string();
  return image ? std::move(*image) : PreviewImage{};
}

TEST(PreviewTest, EveryGeometryGivesThePictureBackDotForDot) {
  struct Case {
    std::string name;
    TestJob job;
  } cases[] = {
      {"one pass", TestJob{}},
      {"bidirectional, voffset 5", TestJob{.bidirectional = true, .voffset = 5}},
      {"bidirectional, voffset -3", TestJob{.bidirectional = true, .voffset = -3}},
      {"two passes", TestJob{.passes = 2}},
      {"two passes, bidirectional", TestJob{.passes = 2, .bidirectional = true, .voffset = 2}},
  };
  for (Case& c : cases) {
    ScratchDir dir;
    const TestJob job = printing(c.job);
    const engine::velmora::Blueprint blueprint = testing::write_job_files(dir.path(), job);
    testing::pack(dir.path(), dir / "job.zvc");
    // The columns that some nozzle prints in the job's swaths: in multi-pass jobs the last
    // columns at the right edge may get none.
    std::set<std::uint64_t> printed;
    for (std::uint64_t s = 0; s < blueprint.swath_count(); ++s) {
      for (std::size_t j = 0; j < 128; ++j) {
        if (auto x = model_column(job, s, j)) printed.insert(*x);
      }
    }
    const PreviewImage image = render(dir / "job.zvc", {.voffset = job.voffset});
    ASSERT_EQ(image.width, 256u) << c.name;
    ASSERT_EQ(image.height, 40u) << c.name;
    EXPECT_EQ(image.stray_dots, 0u) << c.name;
    std::size_t wrong = 0;
    for (std::uint32_t py = 0; py < 40; ++py) {
      for (std::uint32_t px = 0; px < 256; ++px) {
        const Rgb expected = printed.contains(px) ? bars_colour(py, px) : kWhite;
        if (pixel(image, px, py) != expected && wrong++ < 3) {
          ADD_FAILURE() << c.name << ": pixel (" << px << ", " << py << ")";
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << c.name;
    EXPECT_GE(printed.size(), 240u) << c.name;
  }
}

TEST(PreviewTest, AWrongVerticalOffsetLeavesDotsWithoutAPlace) {
  ScratchDir dir;
  const TestJob job = printing(TestJob{.bidirectional = true, .voffset = 5});
  const auto path = testing::write_job_container(dir.path(), job);
  // Taken as 0, the job's 45 rows are all raster rows: nothing strays, but the reversed swaths
  // land 5 rows off, so the bars' lower edge differs between even and odd swaths.
  const PreviewImage unshifted = render(path, {.voffset = 0});
  ASSERT_EQ(unshifted.height, 45u);
  EXPECT_NE(pixel(unshifted, 10, 33), pixel(unshifted, 130, 33));
  // Taken as -5 (the right size, the wrong side), the first 5 rows, which a negative offset
  // leaves blank, hold dots of the odd swaths, which now have no place.
  const PreviewImage wrong_side = render(path, {.voffset = -5});
  EXPECT_GT(wrong_side.stray_dots, 0u);
}

TEST(PreviewTest, ScalesDownKeepingTheProportionsOnPaper) {
  ScratchDir dir;
  const auto path = testing::write_job_container(dir.path(), printing(TestJob{}));
  const PreviewImage small = render(path, {.max_size = 64});
  ASSERT_EQ(small.width, 64u);
  ASSERT_EQ(small.height, 10u);
  // Each pixel spans 4 x 4 dots: inside a bar the coverage is whole, below the bars none.
  EXPECT_EQ(pixel(small, 5, 2), kInkColour[0]);
  EXPECT_EQ(pixel(small, 20, 2), kInkColour[1]);
  EXPECT_EQ(pixel(small, 40, 6), kInkColour[2]);
  EXPECT_EQ(pixel(small, 60, 0), kInkColour[3]);
  EXPECT_EQ(pixel(small, 60, 9), kWhite);
  // Row 7 spans raster rows 28 to 31, half of them inked: half-tone magenta.
  EXPECT_EQ(pixel(small, 20, 7), (Rgb{255, 127, 255}));

  // Twice the horizontal resolution: the same print is half as wide per dot.
  ScratchDir wide_dir;
  TestJob wide = printing(TestJob{});
  wide.dpi = 740;
  const PreviewImage halved = render(testing::write_job_container(wide_dir.path(), wide), {});
  EXPECT_EQ(halved.width, 128u);
  EXPECT_EQ(halved.height, 40u);
}

TEST(PreviewTest, WritesAPngThatReadsBack) {
  ScratchDir dir;
  const auto path = testing::write_job_container(dir.path(), printing(TestJob{}));
  const PreviewImage image = render(path, {});
  ASSERT_TRUE(write_png(dir / "preview.png", image).has_value());
  const std::string png = testing::read_file(dir / "preview.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // IHDR: width and height, big-endian.
  EXPECT_EQ(static_cast<unsigned char>(png[19]), 0u);
  EXPECT_EQ(static_cast<unsigned char>(png[18]), 1u);  // 256
  EXPECT_EQ(static_cast<unsigned char>(png[23]), 40u);
  EXPECT_FALSE(write_png(dir / "missing" / "preview.png", image).has_value());
}

TEST(PreviewTest, AVerticalOffsetBeyondTheJobIsRefused) {
  ScratchDir dir;
  const auto path = testing::write_job_container(
      dir.path(), printing(TestJob{.bidirectional = true, .voffset = 5}));
  auto source = FileSource::open(path);
  auto container = Container::open(std::move(*source));
  ASSERT_TRUE(container.has_value());
  auto refused = render_preview(*container, {.voffset = 46});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "metadata.json: a vertical offset of 46 does not fit the job height of 45 rows");
}

// The soft proof's ends of the scale: bare paper is white and the darkest the inks make is black
// (relative colorimetric with black-point compensation), and single inks keep their hue.
TEST(SoftProofTest, PaperIsWhiteFullInkIsBlackAndInksKeepTheirHue) {
  auto proof = SoftProof::create();
  ASSERT_TRUE(proof.has_value()) << proof.error();
  const std::vector<float> coverage = {
      0, 0, 0, 0,  // paper
      1, 1, 1, 1,  // every ink
      1, 0, 0, 0,  // cyan
      0, 1, 0, 0,  // magenta
      0, 0, 1, 0,  // yellow
  };
  std::vector<std::uint8_t> rgb(coverage.size() / 4 * 3);
  proof->convert(coverage, rgb);
  const auto at = [&](std::size_t i) { return Rgb{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]}; };
  EXPECT_EQ(at(0), kWhite);
  for (std::uint8_t channel : at(1)) EXPECT_LE(channel, 3);
  const Rgb cyan = at(2), magenta = at(3), yellow = at(4);
  EXPECT_LT(cyan[0], 60);
  EXPECT_GT(cyan[2], 150);
  EXPECT_GT(magenta[0], 180);
  EXPECT_LT(magenta[1], 60);
  EXPECT_GT(yellow[0], 200);
  EXPECT_GT(yellow[1], 200);
  EXPECT_LT(yellow[2], 60);
}

TEST(SoftProofTest, RefusesWhatIsNotACmykProfile) {
  const auto srgb = engine::primitive::srgb_profile();
  const std::vector<std::uint8_t> garbage(200, 0x41);
  struct Case {
    std::string name;
    std::span<const std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"an RGB profile", srgb, "not the profile of a CMYK device"},
      {"not a profile", garbage, "not an ICC profile that Little CMS can read"},
  };
  for (const Case& c : cases) {
    auto proof = SoftProof::create(c.bytes);
    ASSERT_FALSE(proof.has_value()) << c.name;
    EXPECT_EQ(proof.error(), c.error) << c.name;
  }
}

// The spread (largest minus smallest) of the column means and of the row means of one channel.
std::pair<double, double> mean_spreads(const PreviewImage& image, std::size_t channel) {
  std::vector<double> columns(image.width, 0.0), rows(image.height, 0.0);
  for (std::uint32_t py = 0; py < image.height; ++py) {
    for (std::uint32_t px = 0; px < image.width; ++px) {
      const double v = image.rgb[3 * (static_cast<std::size_t>(py) * image.width + px) + channel];
      columns[px] += v / image.height;
      rows[py] += v / image.width;
    }
  }
  const auto [cmin, cmax] = std::ranges::minmax(columns);
  const auto [rmin, rmax] = std::ranges::minmax(rows);
  return {cmax - cmin, rmax - rmin};
}

double channel_mean(const PreviewImage& image, std::size_t channel) {
  double sum = 0;
  for (std::size_t p = 0; p < std::size_t{image.width} * image.height; ++p) {
    sum += image.rgb[3 * p + channel];
  }
  return sum / (static_cast<double>(image.width) * image.height);
}

// A job 4000 dots wide of one flat tint, screened as the pipeline screens it.
fs::path flat_tint_job(const fs::path& dir, const engine::tintra3::InkValues& tint) {
  TestJob job{.width = 4000, .print_height = 1200};
  job.dots = [job, tint](std::uint64_t s, std::uint64_t y, std::size_t j) -> std::uint8_t {
    const auto x = model_column(job, s, j);
    const auto r = model_row(job, s, y);
    return x && r && *x < job.width ? engine::tintra3::screen(*r, *x, tint, 0) : 0;
  };
  return testing::write_job_container(dir, job);
}

// Previews of a flat tint at sizes from 100 to 3000 pixels, where most sizes make pixels span a
// varying whole number of print positions: every picture column and row has the same mean
// colour (no lattice of lighter lines where a pixel spans fewer positions than its neighbours).
// The ink picture of a single ink is linear in its coverage, so its means show the footprints
// alone at every size, down to pixels of 1.33 dots.
TEST(PreviewTest, AFlatTintShowsNoPatternAtAnySize) {
  ScratchDir dir;
  const auto path = flat_tint_job(dir.path(), {120, 0, 0, 0});
  for (std::uint32_t size :
       {100u, 137u, 256u, 500u, 683u, 1000u, 1024u, 1366u, 2000u, 2500u, 2999u, 3000u}) {
    const PreviewImage image = render(path, {.max_size = size});
    ASSERT_EQ(image.width, size);
    // The screening's own grain spreads the means by a few levels, more where a pixel spans
    // fewer dots; unequal footprints would spread them by tens of levels (a pixel of 3 columns
    // beside pixels of 4 at 1024, of 1 beside 2 at 3000).
    const double limit = size <= 1366 ? 5.0 : 14.0;
    const auto [columns, rows] = mean_spreads(image, 0);  // red: 255 x (1 - cyan coverage)
    EXPECT_LE(columns, limit) << "size " << size;
    EXPECT_LE(rows, limit) << "size " << size;
    // 120 of 255 levels screened: 47 % cyan.
    EXPECT_NEAR(channel_mean(image, 0), 255.0 * (1.0 - 120.0 / 255.0), 1.5) << "size " << size;
  }
}

// The soft proof of a four-ink tint: where each pixel averages some dots, the column and row
// means agree and the picture's mean is the colour of the tint's coverage. (Nearer one dot a
// pixel, a pixel's colour is that of its few dots, and the profile is not linear in them.)
TEST(PreviewTest, AFlatTintsSoftProofIsFlatAndOfTheTintsColour) {
  ScratchDir dir;
  const engine::tintra3::InkValues tint = {120, 100, 100, 60};
  const auto path = flat_tint_job(dir.path(), tint);
  auto proof = SoftProof::create();
  ASSERT_TRUE(proof.has_value());
  std::vector<float> coverage(4);
  for (unsigned k = 0; k < 4; ++k) coverage[k] = static_cast<float>(tint[k]) / 255.0f;
  std::vector<std::uint8_t> expected(3);
  proof->convert(coverage, expected);
  for (std::uint32_t size : {100u, 137u, 256u, 500u, 683u, 1000u, 1024u, 1366u}) {
    const PreviewImage image = render(path, {.max_size = size, .proof = &*proof});
    ASSERT_EQ(image.width, size);
    for (std::size_t c = 0; c < 3; ++c) {
      const auto [columns, rows] = mean_spreads(image, c);
      EXPECT_LE(columns, 4.0) << "size " << size << ", channel " << c;
      EXPECT_LE(rows, 4.0) << "size " << size << ", channel " << c;
      EXPECT_NEAR(channel_mean(image, c), expected[c], 2.0) << "size " << size << ", channel " << c;
    }
  }
}

}  // namespace
}  // namespace zvcontainer
