// MetadataMessage: what the job's metadata channel carries to the metadata collector, and the
// swath index that the swath channel carries to the progress thread.
//
// Plain values moved through channels; any number of threads send them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "lib/base/channel.hpp"
#include "lib/base/print_constants.hpp"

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
  std::array<std::uint64_t, kInkCount> counts{};
  bool operator==(const InkCount&) const = default;
};

using MetadataMessage = std::variant<SwathStarted, SwathFinished, InkCount>;
using MetadataSender = Sender<MetadataMessage>;

// The log target of the job metadata: its collector and the senders of its messages.
inline constexpr std::string_view kMetadataTarget = "engine::velmora::metadata";

// The swath channel: the index of each swath the bitmap writer starts.
using SwathIndexSender = Sender<std::uint64_t>;

}  // namespace engine::velmora
