// The limits of the jobs the pipeline can run: the accepted pass counts and the tallest job a
// head bitmap image can hold. The job model refuses requests beyond them before any work, and
// the container inspector holds the jobs it reads to the same rules.
//
// Constants and pure inline functions; safe from any thread.
#pragma once

#include <cstdint>

#include "velmora/bitmap.hpp"

namespace engine::velmora {

// The pass counts the pipeline runs: the powers of two from 1 to 64 (2n segments of the 128
// nozzles).
inline bool is_supported_pass_count(std::int32_t passes) {
  return passes >= 1 && passes <= 64 && (passes & (passes - 1)) == 0;
}

// The tallest job a head bitmap image can hold, in rows.
inline constexpr std::uint64_t kMaxJobHeight = Bitmap::kMaxHeight;

}  // namespace engine::velmora
