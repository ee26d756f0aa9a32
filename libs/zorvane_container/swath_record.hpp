// SwathRecord: what the metadata collector keeps for one swath of a job — when the swath was
// dispatched, how long until the bitmap writer took it up, and its dots per ink.
//
// A plain value owned by the collector thread; handed over whole when the collector ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "lib/base/print_constants.hpp"

namespace zorvane {

struct SwathRecord {
  std::chrono::steady_clock::time_point start{};
  std::uint64_t processing_millis = 0;
  std::array<std::uint64_t, engine::kInkCount> ink_counts{};  // cyan, magenta, yellow, black
};

// The collector's records by swath index.
using SwathRecords = std::unordered_map<std::uint64_t, SwathRecord>;

}  // namespace zorvane
