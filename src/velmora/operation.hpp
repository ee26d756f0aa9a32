// Operation and SwathJob: the per-region work of one swath.
//
// An Operation is built once per swath and then only read: run() is called concurrently from
// every worker thread, each call on its own Region, so implementations keep no mutable state.
// A SwathJob is the ordered list of a swath's operations (read_source, pass_mask, ink_count),
// shared read-only by all regions of the swath.
#pragma once

#include <memory>
#include <vector>

#include "velmora/region.hpp"

namespace engine::velmora {

class Operation {
 public:
  virtual ~Operation() = default;
  virtual void run(Region& region) const = 0;
};

struct SwathJob {
  std::vector<std::unique_ptr<const Operation>> operations;
  // Whether an operation reads the print positions that read_source records (the pass masks of
  // a job of more than one pass); only then does a region of the swath get a positions buffer.
  bool reads_positions = true;
};

}  // namespace engine::velmora
