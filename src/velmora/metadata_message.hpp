// MetadataMessage: what the job's metadata channel carries to the metadata collector, and the
// swath index that the swath channel carries to the progress thread.
//
// Plain values moved through channels; any number of threads send them.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "lib/base/channel.hpp"

namespace engine::velmora {

// Sent by the manager before the swath's regions are cut and queued.
struct SwathStarted {
  std::uint64_t swath = 0;
  bool operator==(const SwathStarted&) const = default;
};
// Sent by the bitmap writer when it takes the first region of the swath.
struct SwathFinished {
  std::uint64_t swath = 0;
  bool operator==(const SwathFinished&) const = default;
};
// Sent by ink_count once per region: dots per ink (cyan, magenta, yellow, black).
struct InkCount {
  std::uint64_t swath = 0;
  std::array<std::uint64_t, 4> counts{};
  bool operator==(const InkCount&) const = default;
};

using MetadataMessage = std::variant<SwathStarted, SwathFinished, InkCount>;
using MetadataSender = Sender<MetadataMessage>;

// The swath channel: the index of each swath the bitmap writer starts.
using SwathIndexSender = Sender<std::uint64_t>;

}  // namespace engine::velmora
