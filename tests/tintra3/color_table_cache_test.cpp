// The colour table kept between jobs: a job with the same transform (colour type and profile
// bytes) takes over the last job's converted colours and converts none of them again, with the
// same ink values; a job with another transform gets a table of its own.

#include "tintra3/operations/intensity/color_table_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "primitive/stored_profiles.hpp"
#include "tintra3/operations/intensity/sampler.hpp"

namespace engine::tintra3 {
namespace {

using primitive::ColorType;

PrintTransform transform_of(ColorType type, bool icc_transformation = false,
                            const std::string& input = "", const std::string& output = "") {
  auto transform = create_print_transform(type, icc_transformation, input, output);
  EXPECT_TRUE(transform.has_value());
  return std::move(*transform);
}

TEST(ColorTableCache, TheSameTransformTakesOverTheTableAndAnotherGetsANewOne) {
  const std::string rgb = transform_of(ColorType::RGB).identity();
  const std::string rgba = transform_of(ColorType::RGBA).identity();
  EXPECT_EQ(transform_of(ColorType::RGB).identity(), rgb);
  EXPECT_NE(rgba, rgb);

  const std::uint8_t colour[3] = {12, 200, 77};
  auto first = shared_color_table(rgb);
  first->fill(ColorTable::key(colour), 0x01020304);
  auto again = shared_color_table(rgb);
  EXPECT_EQ(again, first);
  std::uint32_t cmyk = 0;
  ASSERT_TRUE(again->find(ColorTable::key(colour), cmyk));
  EXPECT_EQ(cmyk, 0x01020304u);

  auto other = shared_color_table(rgba);
  EXPECT_NE(other, first);
  EXPECT_FALSE(other->find(ColorTable::key(colour), cmyk));
  // Only one table is kept: after another transform's job the first one's colours are gone.
  EXPECT_NE(shared_color_table(rgb), first);
}

TEST(ColorTableCache, ProfilesAreKnownByTheirBytesNotTheirPaths) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("color-table-cache-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, std::span<const std::uint8_t> bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  const std::string srgb = write("a.icc", primitive::srgb_profile());
  const std::string srgb_copy = write("b.icc", primitive::srgb_profile());
  const std::string cmyk = write("c.icc", primitive::cmyk_profile());
  const std::string same = transform_of(ColorType::RGB, true, srgb, cmyk).identity();
  EXPECT_EQ(transform_of(ColorType::RGB, true, srgb_copy, cmyk).identity(), same);
  // The stored profiles given as files are the same transform as the stored ones.
  EXPECT_EQ(transform_of(ColorType::RGB).identity(), same);
  // A changed profile file is another transform, whatever its path.
  std::vector<std::uint8_t> changed(primitive::srgb_profile().begin(),
                                    primitive::srgb_profile().end());
  changed.push_back(0);
  write("a.icc", changed);
  EXPECT_NE(transform_of(ColorType::RGB, true, srgb, cmyk).identity(), same);
  std::filesystem::remove_all(dir);
}

TEST(ColorTableCache, ARepeatedJobConvertsNoColourAgainAndGivesTheSameInk) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> data(37 * 29 * 3);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  auto image =
      std::make_shared<const primitive::ImageBuffer>(ColorType::RGB, 37, 29, std::move(data));
  auto run_job = [&](std::array<std::int32_t, 4> intensities) {
    auto sampler =
        make_sampler({image, 0.61, 0.83, false, intensities, 0}, transform_of(ColorType::RGB));
    std::vector<std::uint64_t> columns(60);
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = i;
    SampleColumns prepared;
    sampler->prepare_columns(columns, prepared);
    std::vector<InkValues> row(columns.size());
    std::vector<InkValues> all;
    for (std::uint64_t y = 0; y < 35; ++y) {
      sampler->ink_values_row(y, prepared, row, y + 1);
      for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(row[i], sampler->ink_values(y, columns[i])) << y << ", " << i;
      }
      all.insert(all.end(), row.begin(), row.end());
    }
    return all;
  };
  // Another transform first, so that the job below starts with an empty table.
  shared_color_table(transform_of(ColorType::RGBA).identity());
  const auto first = run_job({100, 100, 100, 100});
  const std::string identity = transform_of(ColorType::RGB).identity();
  const std::size_t met = shared_color_table(identity)->filled_count();
  EXPECT_GT(met, 100u);
  EXPECT_EQ(run_job({100, 100, 100, 100}), first);
  // Other intensities use the same converted colours.
  run_job({50, 120, 100, 0});
  EXPECT_EQ(shared_color_table(identity)->filled_count(), met);
}

}  // namespace
}  // namespace engine::tintra3
