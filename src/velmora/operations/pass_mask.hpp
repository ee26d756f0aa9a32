// PassMaskOperation: the second operation of every region; keeps each dot only in the swath
// whose segment carries the pass that the job's pass table holds for that dot.
//
// Built once per swath; run() only reads the operation, the blueprint and the pass table, so it
// is called concurrently from every worker thread, each call on its own region.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "velmora/blueprint.hpp"
#include "velmora/operation.hpp"
#include "velmora/pass_table.hpp"

namespace engine::velmora::operations {

class PassMaskOperation final : public Operation {
 public:
  // `schedule_row` is the swath's row of the blueprint schedule (copied).
  PassMaskOperation(std::shared_ptr<const Blueprint> blueprint,
                    std::shared_ptr<const PassTable> pass_table,
                    std::span<const std::int32_t> schedule_row);

  // For every non-idle nozzle, clears the inks whose pass table byte at the stored position is
  // not the pass of the nozzle's segment. Idle nozzles keep their byte.
  void run(Region& region) const override;

 private:
  std::shared_ptr<const Blueprint> blueprint_;
  std::shared_ptr<const PassTable> pass_table_;
  std::vector<std::int32_t> schedule_row_;
};

}  // namespace engine::velmora::operations
