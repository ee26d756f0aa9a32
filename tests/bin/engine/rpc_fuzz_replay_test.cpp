// Replays the JSON-RPC fuzz target's corpus (tests/fuzz/corpus/rpc) and the inputs kept from
// its findings (tests/data/rpc/regressions) through the same harness as the fuzz target: every
// message must get a well-formed reply (or none), queue no more than it asked for and leave no
// subscription behind. In the sanitizer builds this also replays them under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../../fuzz/fuzz_rpc.hpp"
#include "test_paths.hpp"

namespace engine::server {
namespace {

namespace fs = std::filesystem;

int replay(const fs::path& directory, fuzz::RpcFuzzHarness& harness) {
  int replayed = 0;
  if (!fs::exists(directory)) return 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(harness.exercise(text), std::nullopt) << entry.path();
    ++replayed;
  }
  return replayed;
}

TEST(RpcFuzzReplayTest, CorpusAndKeptInputsKeepTheProtocolsRules) {
  fuzz::RpcFuzzHarness harness;
  const fs::path source_dir = fs::path(ENGINE_TEST_DATA_DIR).parent_path();
  EXPECT_GT(replay(source_dir / "fuzz" / "corpus" / "rpc", harness), 10);
  replay(source_dir / "data" / "rpc" / "regressions", harness);
}

}  // namespace
}  // namespace engine::server
