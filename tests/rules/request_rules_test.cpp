// The constants the build generates from request_rules.json against the table itself, which the
// console reads as it is: the two must say the same, value for value.
#include "rules/request_rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rules/request_rules_js.hpp"
#include "rules/request_rules_json.hpp"

namespace engine::rules {
namespace {

// Holds the build's generated constants against the JSON table they came from, which is parsed
// once on the first call and shared through a function-local static. The first test walks the
// table section by section and then checks that the defaults meet the rules themselves. The others
// check the pass-count test against a separate bit formula and the console module against the raw
// JSON text.
const nlohmann::json& table() {
  static const nlohmann::json parsed = nlohmann::json::parse(kRequestRulesJson);
  return parsed;
}

TEST(RequestRules, TheConstantsAreTheTables) {
  // Keys are read with at(), which throws on a missing key, so a renamed or dropped entry fails
  // the test.
  const nlohmann::json& t = table();
  EXPECT_EQ(t.at("pixels_per_inch"), kImagePixelsPerInch);
  EXPECT_EQ(t.at("pass_counts").get<std::vector<std::int32_t>>(),
            std::vector<std::int32_t>(kPassCounts.begin(), kPassCounts.end()));
  EXPECT_EQ(t.at("positive").get<std::vector<std::string>>(),
            std::vector<std::string>(kPositiveFields.begin(), kPositiveFields.end()));
  const nlohmann::json& limits = t.at("limits");
  EXPECT_EQ(limits.at("max_offset_spread"), kMaxInkOffsetSpread);
  // The table gives the width limit as a number of bits, the constant as the largest value that
  // fits: 3 bits would give (1 << 3) - 1 = 7. The shift starts from a 64-bit one so that widths of
  // 32 bits and more can be expressed.
  EXPECT_EQ(kMaxJobWidth, (std::uint64_t{1} << limits.at("job_width_bits").get<int>()) - 1);
  EXPECT_EQ(limits.at("max_job_height"), kMaxJobHeight);

  const nlohmann::json& d = t.at("defaults");
  // The order here is the index order of both constant arrays. The offsets hold a fifth entry,
  // index 4, which the loop leaves to the voffset line below.
  const char* inks[] = {"cyan", "magenta", "yellow", "black"};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(d.at("intensities").at(inks[k]), kDefaultIntensities[k]) << inks[k];
    EXPECT_EQ(d.at("offsets").at(inks[k]), kDefaultOffsets[k]) << inks[k];
  }
  EXPECT_EQ(d.at("offsets").at("voffset"), kDefaultOffsets[4]);
  const nlohmann::json& g = d.at("general");
  EXPECT_EQ(g.at("hcalibration").get<double>(), kDefaultHcalibration);
  EXPECT_EQ(g.at("vdpi"), kDefaultVdpi);
  EXPECT_EQ(g.at("dpi"), kDefaultDpi);
  EXPECT_EQ(g.at("passes"), kDefaultPasses);
  EXPECT_EQ(g.at("bidirectional"), kDefaultBidirectional);
  EXPECT_EQ(g.at("input_profile"), kDefaultInputProfile);
  EXPECT_EQ(g.at("output_profile"), kDefaultOutputProfile);
  EXPECT_EQ(g.at("icc_transformation"), kDefaultIccTransformation);
  EXPECT_EQ(g.at("no_filter"), kDefaultNoFilter);
  // Every default meets the rules.
  EXPECT_TRUE(is_supported_pass_count(kDefaultPasses));
  EXPECT_GT(kDefaultDpi, 0);
  EXPECT_GT(kDefaultVdpi, 0);
  EXPECT_GT(kDefaultHcalibration, 0.0);
}

TEST(RequestRules, PassCounts) {
  for (std::int32_t passes = -130; passes <= 130; ++passes) {
    // A power of two shares no bit with its predecessor: 16 & 15 is 0, while 12 & 11 is 8. Zero
    // would pass that test too, so passes >= 1 comes first.
    const bool power_of_two = passes >= 1 && (passes & (passes - 1)) == 0;
    EXPECT_EQ(is_supported_pass_count(passes), power_of_two && passes <= 64) << passes;
  }
  // The smallest value has a single bit set, like a power of two, so only its sign rules it out;
  // it lies far outside the loop's range.
  EXPECT_FALSE(is_supported_pass_count(std::numeric_limits<std::int32_t>::min()));
  EXPECT_EQ(pass_counts_text("and"), "1, 2, 4, 8, 16, 32 and 64");
  EXPECT_EQ(pass_counts_text("or"), "1, 2, 4, 8, 16, 32 or 64");
}

// The console's module is the table as its default export.
TEST(RequestRules, TheConsoleModuleExportsTheTable) {
  const std::string_view module = kRequestRulesJs;
  const std::string_view head = "export default ";
  const std::size_t at = module.find(head);
  // Stops here when the head is absent, since npos plus the head's length would wrap round to a
  // wrong start.
  ASSERT_NE(at, std::string_view::npos);
  std::string_view rest = module.substr(at + head.size());
  ASSERT_TRUE(rest.ends_with(";\n")) << rest.substr(rest.size() - 10);
  // Drops the semicolon and the newline just asserted, leaving the bare JSON to compare byte for
  // byte.
  rest.remove_suffix(2);
  EXPECT_EQ(rest, kRequestRulesJson);
}

}  // namespace
}  // namespace engine::rules
