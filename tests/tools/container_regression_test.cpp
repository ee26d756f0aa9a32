// Replays the inputs kept from fuzzing the container reader (tests/data/zvcontainer/regressions)
// through the same steps as the fuzz target, checking each outcome against expected.txt, and
// the target's seed corpus, which holds valid containers only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/fuzz_container.hpp"
#include "../support/kept_fuzz_inputs.hpp"
#include "test_paths.hpp"

namespace zvcontainer {
namespace {

const std::string kRegressions = std::string(ENGINE_TEST_DATA_DIR) + "/zvcontainer/regressions/";
const std::string kCorpus = std::string(ENGINE_TEST_DATA_DIR) + "/../fuzz/corpus/container/";

std::string outcome(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
  return fuzz::exercise_container(data.data(), data.size());
}

TEST(ContainerRegressionTest, KeptFuzzInputsEndAsRecorded) {
  for (const auto& [name, expected] :
       engine::test::kept_fuzz_inputs(kRegressions + "expected.txt")) {
    EXPECT_EQ(outcome(kRegressions + name), expected) << name;
  }
}

TEST(ContainerRegressionTest, SeedCorpusIsValid) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    EXPECT_EQ(outcome(entry.path()), "valid") << entry.path();
    ++seeds;
  }
  EXPECT_GE(seeds, 3);
}

}  // namespace
}  // namespace zvcontainer
