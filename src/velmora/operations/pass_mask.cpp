#include "velmora/operations/pass_mask.hpp"

#include <cstring>

namespace engine::velmora::operations {

PassMaskOperation::PassMaskOperation(std::shared_ptr<const Blueprint> blueprint,
                                     std::shared_ptr<const PassTable> pass_table,
                                     std::span<const std::int32_t> schedule_row)
    : blueprint_(std::move(blueprint)),
      pass_table_(std::move(pass_table)),
      schedule_row_(schedule_row.begin(), schedule_row.end()) {}

void PassMaskOperation::run(Region& region) const {
  const std::uint32_t segment = blueprint_->segment_height();
  const std::uint8_t* table = pass_table_->data();
  for (std::size_t y = 0; y < region.dots.height(); ++y) {
    const std::span<std::uint8_t> dots = region.dots.row(y);
    const std::span<const RasterPosition> positions = region.positions.row(y);
    for (std::size_t j = 0; j < dots.size(); ++j) {
      const std::int32_t pass = schedule_row_[j / segment];
      if (pass == -1) continue;
      const std::uint8_t* cell = table + PassTable::cell(positions[j].row, positions[j].column);
      const auto wanted = static_cast<std::uint8_t>(pass);
      std::uint8_t mask = 0;
      for (unsigned k = 0; k < 4; ++k) {
        if (cell[k] == wanted) mask |= static_cast<std::uint8_t>(1u << k);
      }
      dots[j] &= mask;
    }
  }
}

}  // namespace engine::velmora::operations
