// The job's rule checks: the shared table of request cases (tests/data/rules/request_cases.json,
// which engine-client's and the console's tests run too) through Job::create, and the texts of
// the refusals.

#include "velmora/job_rules.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "rules/request_rules.hpp"
#include "velmora/job.hpp"
#include "test_paths.hpp"

namespace engine::velmora {
namespace {

// A print raster of `print_width` × `print_height` dots whose ink offsets spread over `spread`
// dots (the first ink leads by all of it).
PrintRaster raster(std::uint64_t print_width, std::uint64_t print_height, std::int64_t spread) {
  // job_width has to be kept equal to the print width plus the spread by hand, because job_refusal
  // gets the finished raster and nothing here derives one from settings. That lets a test reach
  // limits that no real image size would give.
  PrintRaster r{.print_size = {print_width, print_height}};
  r.margins[0].lead = spread;
  r.job_width = print_width + static_cast<std::uint64_t>(spread);
  return r;
}

// A missing or malformed file makes the parse throw, and so does a table without "cases", so the
// test fails instead of running on no data.
nlohmann::json request_cases() {
  std::ifstream in(std::string(ENGINE_TEST_DATA_DIR) + "/rules/request_cases.json");
  return nlohmann::json::parse(in).at("cases");
}

// The table's defaults changed by a case's `parameters`.
ProcessImage request_for(const nlohmann::json& changes) {
  ProcessImage request;
  request.image_path = "/images/wall.tif";
  request.output_path = "/out/wall.zv";
  ProcessingParameters& p = request.parameters;
  const auto& i = rules::kDefaultIntensities;
  p.intensities = {i[0], i[1], i[2], i[3]};
  const auto& o = rules::kDefaultOffsets;
  p.offsets = {o[0], o[1], o[2], o[3], o[4]};
  // The values are matched to the members by position, with vdpi ahead of dpi; swapping those two
  // would still compile and quietly exchange the resolutions.
  p.general = {rules::kDefaultHcalibration,
               rules::kDefaultVdpi,
               rules::kDefaultDpi,
               rules::kDefaultPasses,
               rules::kDefaultBidirectional,
               std::string(rules::kDefaultInputProfile),
               std::string(rules::kDefaultOutputProfile),
               rules::kDefaultIccTransformation,
               rules::kDefaultNoFilter};
  // Stands in for a group that the case leaves out. It has to be an empty object, since value()
  // throws on a null; with it, each lookup below falls back to the default already stored in the
  // request. A key takes effect only if it is read here, so a new parameter in the table needs its
  // own line.
  const nlohmann::json none = nlohmann::json::object();
  const auto& general = changes.value("general", none);
  p.general.hcalibration = general.value("hcalibration", p.general.hcalibration);
  p.general.vdpi = general.value("vdpi", p.general.vdpi);
  p.general.dpi = general.value("dpi", p.general.dpi);
  p.general.passes = general.value("passes", p.general.passes);
  p.general.bidirectional = general.value("bidirectional", p.general.bidirectional);
  p.general.no_filter = general.value("no_filter", p.general.no_filter);
  const auto& offsets = changes.value("offsets", none);
  p.offsets.cyan = offsets.value("cyan", p.offsets.cyan);
  p.offsets.magenta = offsets.value("magenta", p.offsets.magenta);
  p.offsets.yellow = offsets.value("yellow", p.offsets.yellow);
  p.offsets.black = offsets.value("black", p.offsets.black);
  p.offsets.voffset = offsets.value("voffset", p.offsets.voffset);
  const auto& intensities = changes.value("intensities", none);
  p.intensities.cyan = intensities.value("cyan", p.intensities.cyan);
  p.intensities.magenta = intensities.value("magenta", p.intensities.magenta);
  p.intensities.yellow = intensities.value("yellow", p.intensities.yellow);
  p.intensities.black = intensities.value("black", p.intensities.black);
  return request;
}

// The fields a refusal opens with: "dpi, hcalibration: ..." names dpi and hcalibration.
std::set<std::string> named_fields(const std::string& reason) {
  std::set<std::string> fields;
  const std::string head = reason.substr(0, reason.find(':'));
  // For "dpi, hcalibration" (17 characters) the first comma is at 3, which gives "dpi" and moves
  // on to 5. The next search finds none, so min() cuts npos down to 17, "hcalibration" is taken,
  // and at becomes 19, which ends the loop. A text without a colon is treated as all head.
  for (std::size_t at = 0; at <= head.size();) {
    const std::size_t comma = std::min(head.find(", ", at), head.size());
    fields.insert(head.substr(at, comma - at));
    at = comma + 2;
  }
  return fields;
}

TEST(JobRules, EveryRequestCaseGetsItsVerdict) {
  const nlohmann::json cases = request_cases();
  // An empty table would let the loop below pass without checking a single case.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c.at("name");
    const auto job =
        Job::create(request_for(c.at("parameters")), c.at("image")[0], c.at("image")[1]);
    if (c.at("verdict") == "accepted") {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a job that was accepted.
      EXPECT_TRUE(job.has_value()) << name << ": " << job.error().to_string();
      continue;
    }
    // Has to be an ASSERT, because the next line reads the error, which an accepted job does not
    // have. It also ends the whole test, so later cases are not tried after such a failure.
    ASSERT_FALSE(job.has_value()) << name;
    const auto* refusal = std::get_if<RuntimeError>(&job.error().value());
    ASSERT_NE(refusal, nullptr) << name;
    EXPECT_EQ(refusal->kind, RuntimeError::Kind::InvalidParameters) << name;
    // A refusal may name several fields while the case gives just one, so being among them is
    // enough.
    EXPECT_TRUE(named_fields(refusal->text).contains(c.at("verdict").at("refused")))
        << name << ": " << refusal->text;
  }
}

// The refusals in full: the new ones for settings that must be positive, in the table's order,
// and the pass count's, whose list of accepted values comes from the table.
TEST(JobRules, RefusalTextsNameTheFieldAndTheRule) {
  // Calls job_refusal directly with a sound raster of 1000 × 800 dots and no offset spread, so
  // that only the rules on the settings themselves can refuse. An empty string means the job is
  // accepted.
  const auto refusal = [](std::int32_t dpi, std::int32_t vdpi, double hcalibration,
                          std::int32_t passes = 1) {
    ProcessingParameters p;
    p.general.dpi = dpi;
    p.general.vdpi = vdpi;
    p.general.hcalibration = hcalibration;
    p.general.passes = passes;
    return job_refusal(p, raster(1000, 800, 0));
  };
  // Rows with several bad settings pin the order of the checks, as only the first failure is
  // reported: with 3 passes and everything else 0 the pass count is named, and with vdpi and
  // hcalibration both 0 it is vdpi.
  const std::pair<std::string, std::string> cases[] = {
      // The print raster of dpi −740 with hcalibration −1 is 2000 dots wide: only the rule on
      // each setting refuses it.
      {refusal(-740, 370, -1.0),
       "dpi: -740 is not positive; the horizontal resolution must be at least 1 dot per inch"},
      {refusal(0, 370, 1.0),
       "dpi: 0 is not positive; the horizontal resolution must be at least 1 dot per inch"},
      {refusal(370, -1, 1.0),
       "vdpi: -1 is not positive; the vertical resolution must be at least 1 dot per inch"},
      {refusal(370, 370, -0.5),
       "hcalibration: -0.5 is not positive; the horizontal scale correction must be above 0"},
      {refusal(370, 370, 0.0),
       "hcalibration: 0 is not positive; the horizontal scale correction must be above 0"},
      {refusal(0, 0, 0.0, 3),
       "passes: 3 is not supported; accepted values are 1, 2, 4, 8, 16, 32 and 64"},
      {refusal(370, 0, 0.0),
       "vdpi: 0 is not positive; the vertical resolution must be at least 1 "
       "dot per inch"},
      {refusal(370, 370, 1.0), ""},
  };
  for (const auto& [said, expected] : cases) EXPECT_EQ(said, expected);
}

// The raster, spread and size refusals keep their texts; their limits come from the table.
TEST(JobRules, RasterSpreadAndSizeRefusals) {
  // These settings are valid and mostly serve to fill in the refusal texts; the raster passed to
  // each call is what breaks a rule. The print width of 0, for example, is given directly and not
  // computed from dpi 1.
  ProcessingParameters p;
  p.general.dpi = 1;
  p.general.vdpi = 370;
  p.general.hcalibration = 1.0;
  p.general.passes = 1;
  EXPECT_EQ(job_refusal(p, raster(0, 800, 0)),
            "dpi, hcalibration: dpi 1 with hcalibration 1 give a print width of 0 dots; the print "
            "raster must be at least 1 dot wide");
  EXPECT_EQ(job_refusal(p, raster(10, 0, 0)),
            "vdpi: vdpi 370 gives a print height of 0 dots; the print raster must be at least 1 "
            "dot high");
  // Each limit is tested as a pair, the largest accepted value and the one just above it, so a
  // comparison that is off by one fails on one side.
  EXPECT_EQ(job_refusal(p, raster(10, 10, rules::kMaxInkOffsetSpread)), "");
  EXPECT_EQ(job_refusal(p, raster(10, 10, rules::kMaxInkOffsetSpread + 1)),
            "offsets: the ink offsets spread over 2147483648 dots; the largest minus the smallest "
            "offset must be at most 2147483647");
  // The spread makes up the difference: (max − 5) + 5 is exactly the limit, while + 6 gives 2^63,
  // one more than a signed 64-bit value holds but still exact in the unsigned job_width.
  EXPECT_EQ(job_refusal(p, raster(rules::kMaxJobWidth - 5, 10, 5)), "");
  EXPECT_EQ(job_refusal(p, raster(rules::kMaxJobWidth - 5, 10, 6)),
            "dpi, hcalibration: the job width (print width plus ink offset spread) is "
            "9223372036854775808 dots; at most 9223372036854775807 dots are accepted");
  // From here on the offset counts towards the height, by its absolute value: −1 adds one row. A
  // print height of max − 1 therefore just fits, and max becomes 67108863 and is refused. Adding
  // the signed value instead would accept both.
  p.general.bidirectional = true;
  p.offsets.voffset = -1;
  EXPECT_EQ(job_refusal(p, raster(10, rules::kMaxJobHeight - 1, 0)), "");
  EXPECT_EQ(job_refusal(p, raster(10, rules::kMaxJobHeight, 0)),
            "vdpi, voffset: the job height (print height, plus |voffset| when bidirectional) is "
            "67108863 rows; at most 67108862 rows are accepted");
}

}  // namespace
}  // namespace engine::velmora
