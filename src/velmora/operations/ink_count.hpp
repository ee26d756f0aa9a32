// InkCountOperation: the last operation of every region; counts the dots of each ink that the
// region will print and sends them, with the swath index, to the metadata collector.
//
// Built once per swath; run() only reads the operation (sending on a channel is thread-safe),
// so it is called concurrently from every worker thread, each call on its own region.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "lib/base/print_constants.hpp"
#include "velmora/metadata_message.hpp"
#include "velmora/operation.hpp"

namespace engine::velmora::operations {

class InkCountOperation final : public Operation {
 public:
  InkCountOperation(MetadataSender metadata, std::uint64_t swath)
      : metadata_(std::move(metadata)), swath_(swath) {}

  // Dots per ink (cyan, magenta, yellow, black): the number of bytes with bit k set.
  static std::array<std::uint64_t, kInkCount> count(std::span<const std::uint8_t> dots);

  // Sends InkCount(swath, counts) for the region, without waking the collector; a failed send
  // is a warning.
  void run(Region& region) const override;

 private:
  MetadataSender metadata_;
  std::uint64_t swath_;
};

}  // namespace engine::velmora::operations
