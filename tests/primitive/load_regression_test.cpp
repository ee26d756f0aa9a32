// Replays the inputs kept from fuzzing the loaders (tests/data/loaders/regressions) through
// the same steps as the fuzz targets, and checks each outcome against expected.txt and that
// none of these small files makes the loaders touch more than a little memory.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/fuzz_loaders.hpp"
#include "../support/kept_fuzz_inputs.hpp"
#include "test_paths.hpp"

namespace engine::primitive {
namespace {

const std::string kDirectory = std::string(ENGINE_TEST_DATA_DIR) + "/loaders/regressions/";

// Pages the process has touched for the first time so far.
long page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

std::string outcome(const std::string& name) {
  std::ifstream in(kDirectory + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
  const auto format = name.ends_with(".png") ? fuzz::Format::Png : fuzz::Format::Tiff;
  const auto image = fuzz::exercise_loader(format, data.data(), data.size());
  if (!image) return EngineError(image.error()).to_string();
  return fmt::format("{} {}x{}", display_text((*image)->color_type()), (*image)->width(),
                     (*image)->height());
}

TEST(LoadRegressionTest, KeptFuzzInputsEndAsRecorded) {
  for (const auto& [name, expected] : test::kept_fuzz_inputs(kDirectory + "expected.txt")) {
    const long faults_before = page_faults();
    EXPECT_EQ(outcome(name), expected) << name;
    // 8,192 pages are 32 MiB (with 4 KiB pages): far more than any of these files needs.
    EXPECT_LT(page_faults() - faults_before, 8192) << name;
  }
}

}  // namespace
}  // namespace engine::primitive
