// The rules of a processImage request and the defaults a front end starts from, as the daemon and
// engine-client read them. They are written once, in request_rules.json, which the browser console
// reads too; the build turns them into the constants of request_rules_table.hpp (kPassCounts,
// kImagePixelsPerInch, kMaxJobHeight, the kDefault... values), and this header adds what is
// derived from them.
//
// Constants and pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "rules/request_rules_table.hpp"

namespace engine::rules {

// Whether the pipeline runs a job of `passes` passes (one of kPassCounts).
constexpr bool is_supported_pass_count(std::int32_t passes) {
  return std::find(kPassCounts.begin(), kPassCounts.end(), passes) != kPassCounts.end();
}

// The accepted pass counts in words, the last joined by `last_joint`: "1, 2, 4, 8, 16, 32 and 64"
// for "and".
std::string pass_counts_text(std::string_view last_joint);

}  // namespace engine::rules
