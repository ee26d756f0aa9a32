/*
 * Masks a region's dot bytes in place by the pass that the swath's schedule row gives each
 * nozzle's segment. With several passes, each lookup uses the raster position that read_source
 * recorded, so that operation must run first.
 */
#include "velmora/operations/pass_mask.hpp"

namespace engine::velmora::operations {

PassMaskOperation::PassMaskOperation(std::shared_ptr<const Blueprint> blueprint,
                                     std::shared_ptr<const PassTable> pass_table,
                                     std::span<const std::int32_t> schedule_row)
    : blueprint_(std::move(blueprint)),
      pass_table_(std::move(pass_table)),
      schedule_row_(schedule_row.begin(), schedule_row.end()) {}

void PassMaskOperation::run(Region& region) const {
  const std::uint32_t segment = blueprint_->segment_height();
  const PassTable& table = *pass_table_;
  if (table.passes() == 1) {
    // Every byte of a one-pass table is 0: a nozzle keeps all its dots when its segment prints
    // pass 0 and none otherwise, whatever the position.
    for (std::size_t j = 0; j < region.dots.width(); ++j) {
      // With 32-nozzle segments, nozzle 70 belongs to segment 2; the schedule row must have an
      // entry for every segment the region's width reaches.
      const std::int32_t pass = schedule_row_[j / segment];
      if (pass == kIdleSegment || static_cast<std::uint8_t>(pass) == 0) continue;
      for (std::size_t y = 0; y < region.dots.height(); ++y) region.dots.set(j, y, 0);
    }
    // Returns before positions is touched, since a one-pass region may have no positions buffer.
    return;
  }
  for (std::size_t y = 0; y < region.dots.height(); ++y) {
    const std::span<std::uint8_t> dots = region.dots.row(y);
    const std::span<const RasterPosition> positions = region.positions.row(y);
    for (std::size_t j = 0; j < dots.size(); ++j) {
      const std::int32_t pass = schedule_row_[j / segment];
      if (pass == kIdleSegment || dots[j] == 0) continue;  // nothing to mask
      const std::uint8_t mask = table.keep_mask(
          PassTable::cell(positions[j].row, positions[j].column), static_cast<std::uint32_t>(pass));
      // Only inks set in both bytes stay: 0b0101 under mask 0b0100 leaves 0b0100.
      dots[j] &= mask;
    }
  }
}

}  // namespace engine::velmora::operations
