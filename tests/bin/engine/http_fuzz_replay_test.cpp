// Replays the plain-HTTP and handshake fuzz target's corpus (tests/fuzz/corpus/http: the seeds
// and what fuzzing found) and any inputs kept from its crashes (tests/data/http/regressions)
// through the same harness as the fuzz target: no request may break its rules. The seeds also
// have their outcomes, one of each kind of answer the daemon gives. In the sanitizer builds this
// replays them under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "../../fuzz/fuzz_http.hpp"
#include "test_paths.hpp"

namespace engine::server {
namespace {

namespace fs = std::filesystem;
using fuzz::HttpOutcome;
using Kind = HttpOutcome::Kind;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path kSourceDir = fs::path(ENGINE_TEST_DATA_DIR).parent_path();

int replay(const fs::path& directory, fuzz::HttpFuzzHarness& harness) {
  int replayed = 0;
  if (!fs::exists(directory)) return 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".txt") continue;
    EXPECT_EQ(harness.exercise(read_bytes(entry.path())).broken, std::nullopt) << entry.path();
    ++replayed;
  }
  return replayed;
}

TEST(HttpFuzzReplayTest, CorpusAndKeptInputsKeepTheRules) {
  fuzz::HttpFuzzHarness harness;
  EXPECT_GT(replay(kSourceDir / "fuzz" / "corpus" / "http", harness), 20);
  replay(kSourceDir / "data" / "http" / "regressions", harness);
}

TEST(HttpFuzzReplayTest, EachSeedGetsItsAnswer) {
  struct Expected {
    Kind kind;
    unsigned status;
  };
  const std::map<std::string, Expected> seeds = {
      {"get-page", {Kind::Answered, 200}},
      {"get-script-query", {Kind::Answered, 200}},
      {"head-style", {Kind::Answered, 200}},
      {"revalidate", {Kind::Answered, 200}},  // an ETag of no version: the file again
      {"not-found", {Kind::Answered, 404}},
      {"post", {Kind::Answered, 405}},
      {"body", {Kind::Unanswered, 0}},  // a request body ends the connection
      {"chunked", {Kind::Answered, 405}},
      {"http10-no-host", {Kind::Answered, 403}},
      {"rebinding-host", {Kind::Answered, 403}},
      {"two-hosts", {Kind::Answered, 400}},
      {"port-too-large", {Kind::Answered, 403}},
      {"foreign-origin", {Kind::Answered, 403}},
      {"listed-origin", {Kind::Answered, 200}},
      {"upgrade", {Kind::Upgraded, 101}},
      {"upgrade-file-origin", {Kind::Upgraded, 101}},
      {"upgrade-old-version", {Kind::HandshakeRefused, 426}},
      {"upgrade-without-key", {Kind::HandshakeRefused, 400}},
      {"upgrade-foreign-origin", {Kind::Answered, 403}},
      {"upgrade-two-origins", {Kind::Answered, 400}},
      {"incomplete", {Kind::Unanswered, 0}},
      {"not-http", {Kind::Unanswered, 0}},
      {"control-in-host", {Kind::Unanswered, 0}},
      {"header-over-limit", {Kind::Unanswered, 0}},
  };
  fuzz::HttpFuzzHarness harness;
  for (const auto& [name, expected] : seeds) {
    const fs::path path = kSourceDir / "fuzz" / "corpus" / "http" / (name + ".http");
    ASSERT_TRUE(fs::exists(path)) << path;
    const auto result = harness.exercise(read_bytes(path));
    EXPECT_EQ(result.broken, std::nullopt) << name;
    EXPECT_EQ(result.outcome.kind, expected.kind) << name;
    EXPECT_EQ(result.outcome.status, expected.status) << name;
  }
}

}  // namespace
}  // namespace engine::server
