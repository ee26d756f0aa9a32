// The preview against a printer model written here from the job geometry's rules: each test
// job prints a known picture, the head files say which nozzle printed what in every swath,
// and the preview must give the picture back.
#include "zvcontainer/preview.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "tools_test_support.hpp"
#include "zvcontainer/container.hpp"

namespace zorvane::inspect {
namespace {

using testing::ScratchDir;
using testing::TestJob;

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

}  // namespace
}  // namespace zorvane::inspect
