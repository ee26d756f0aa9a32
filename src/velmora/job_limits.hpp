// The limits of the jobs the pipeline can run: the accepted pass counts and the tallest job a
// head bitmap image can hold. The job model refuses requests beyond them before any work, and
// the container inspector holds the jobs it reads to the same rules. Both come from the request
// rules (src/rules/request_rules.json), which the front ends check too.
//
// Constants and pure inline functions; safe from any thread.
#pragma once

#include <cstdint>

#include "rules/request_rules.hpp"
#include "velmora/bitmap.hpp"

namespace engine::velmora {

// The pass counts the pipeline runs: the powers of two from 1 to 64 (2n segments of the 128
// nozzles).
constexpr bool is_supported_pass_count(std::int32_t passes) {
  return rules::is_supported_pass_count(passes);
}

// The tallest job a head bitmap image can hold, in rows.
inline constexpr std::uint64_t kMaxJobHeight = rules::kMaxJobHeight;
static_assert(kMaxJobHeight == Bitmap::kMaxHeight,
              "the table's max_job_height must be the tallest image a head bitmap can hold");

}  // namespace engine::velmora
