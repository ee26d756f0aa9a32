/*
 * Decides whether a print job may run by testing the request and its raster against the request
 * rules, and words the refusal when it may not. The checks run one after another and the first
 * failure returns its text, so later checks can count on the earlier ones having passed. The
 * fields that must be positive come from the rules table, while their explanations and comparisons
 * are here; compile-time assertions tie the two together.
 */
#include "velmora/job_rules.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

#include "rules/request_rules.hpp"
#include "velmora/blueprint.hpp"
#include "velmora/job_limits.hpp"

namespace engine::velmora {
namespace {

// The margin arithmetic of the device set-up holds a spread of up to 2^31 − 1 dots.
static_assert(rules::kMaxInkOffsetSpread <= std::numeric_limits<std::int32_t>::max());
// An accepted job width must also fit a signed 64-bit integer, so raising the table's limit beyond
// that stops the build.
static_assert(rules::kMaxJobWidth <= std::numeric_limits<std::int64_t>::max());

// The general settings that the table may require to be positive, and what each one is.
struct PositiveField {
  std::string_view name;
  std::string_view rule;
};
// Holds only the explanation of each field; the comparison itself is in positive_refusal, so a new
// field needs a row here and a branch there.
constexpr std::array kPositiveRules{
    PositiveField{"dpi", "the horizontal resolution must be at least 1 dot per inch"},
    PositiveField{"vdpi", "the vertical resolution must be at least 1 dot per inch"},
    PositiveField{"hcalibration", "the horizontal scale correction must be above 0"},
};

constexpr bool known_positive_field(std::string_view name) {
  for (const PositiveField& field : kPositiveRules) {
    if (field.name == name) return true;
  }
  return false;
}
// Evaluated at compile time, so a field added to the rules table without a row in kPositiveRules
// breaks the build instead of passing unchecked at run time.
static_assert(
    [] {
      for (std::string_view name : rules::kPositiveFields) {
        if (!known_positive_field(name)) return false;
      }
      return true;
    }(),
    "request_rules.json names a positive field that the job rules do not know");

// The refusal of a field that must be positive, or an empty text.
std::string positive_refusal(const GeneralProcessingParameters& g, std::string_view name) {
  std::string_view rule;
  for (const PositiveField& field : kPositiveRules) {
    if (field.name == name) rule = field.rule;
  }
  if (name == "dpi" && g.dpi <= 0) return fmt::format("dpi: {} is not positive; {}", g.dpi, rule);
  if (name == "vdpi" && g.vdpi <= 0) {
    return fmt::format("vdpi: {} is not positive; {}", g.vdpi, rule);
  }
  // Written as a negated comparison so that NaN is refused too: NaN > 0.0 is false, whereas a test
  // for <= 0.0 would let it through.
  if (name == "hcalibration" && !(g.hcalibration > 0.0)) {
    return fmt::format("hcalibration: {} is not positive; {}", g.hcalibration, rule);
  }
  // An empty text means the field is acceptable; a name that matches none of the branches above
  // also ends here.
  return {};
}

}  // namespace

std::string job_refusal(const ProcessingParameters& parameters, const PrintRaster& raster) {
  const GeneralProcessingParameters& g = parameters.general;
  const std::uint64_t print_width = raster.print_size.width;
  const std::uint64_t print_height = raster.print_size.height;
  const std::int64_t offset_spread = raster.spread();
  if (!is_supported_pass_count(g.passes)) {
    return fmt::format("passes: {} is not supported; accepted values are {}", g.passes,
                       rules::pass_counts_text("and"));
  }
  // The order of the table decides which field is reported when several are not positive. These
  // checks precede the size checks, so a dpi of 0 is reported as such and not as a print width of
  // 0 dots.
  for (std::string_view name : rules::kPositiveFields) {
    if (std::string reason = positive_refusal(g, name); !reason.empty()) return reason;
  }
  if (print_width == 0) {
    return fmt::format(
        "dpi, hcalibration: dpi {} with hcalibration {} give a print width of 0 dots; the print "
        "raster must be at least 1 dot wide",
        g.dpi, g.hcalibration);
  }
  if (print_height == 0) {
    return fmt::format(
        "vdpi: vdpi {} gives a print height of 0 dots; the print raster must be at least 1 dot "
        "high",
        g.vdpi);
  }
  // Only the distance between the offsets counts, not their size: offsets from -5 to 20 spread
  // over 25 dots.
  if (offset_spread > rules::kMaxInkOffsetSpread) {
    return fmt::format(
        "offsets: the ink offsets spread over {} dots; the largest minus the smallest offset must "
        "be at most {}",
        offset_spread, rules::kMaxInkOffsetSpread);
  }
  const std::uint64_t job_width = raster.job_width;
  if (job_width > rules::kMaxJobWidth) {
    return fmt::format(
        "dpi, hcalibration: the job width (print width plus ink offset spread) is {} dots; at most "
        "{} dots are accepted",
        job_width, rules::kMaxJobWidth);
  }
  // The vertical offset adds rows only to bidirectional jobs: a print height of 1000 with a
  // voffset of -20 is checked as 1020 rows, and as 1000 when unidirectional.
  const std::uint64_t job_height =
      Blueprint::job_height(print_height, g.bidirectional, parameters.offsets.voffset);
  if (job_height > kMaxJobHeight) {
    return fmt::format(
        "vdpi, voffset: the job height (print height, plus |voffset| when bidirectional) is {} "
        "rows; at most {} rows are accepted",
        job_height, kMaxJobHeight);
  }
  return {};
}

}  // namespace engine::velmora
