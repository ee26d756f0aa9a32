// PassTable: the per-job random table that decides which pass prints each dot of a multi-pass
// job.
//
// 2^28 bytes; the byte for ink k at job column x and raster row r is at
// (x mod 8192) × 32,768 + (r mod 8192) × 4 + k and holds a pass number from 0 to passes − 1.
// The table is filled once, before the job's threads use it, and then shared read-only
// (std::shared_ptr<const PassTable>); any number of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "velmora/util.hpp"

namespace engine::velmora {

class PassTable {
 public:
  static constexpr std::size_t kSize = std::size_t{1} << 28;
  static constexpr std::uint64_t kWrap = 8192;  // columns and rows repeat with this period

  // A table of independent uniform draws from 0 to passes − 1 (passes 1 to 256) by `rng`. A
  // job uses thread_rng(), so its table is not reproducible; tests pass a seeded generator.
  static std::shared_ptr<PassTable> generate(unsigned passes, Rng& rng);
  static std::shared_ptr<PassTable> generate(unsigned passes) {
    return generate(passes, thread_rng());
  }

  // Index of the ink-0 byte of the cell for raster row `row` and job column `column`.
  static constexpr std::size_t cell(std::uint64_t row, std::uint64_t column) {
    return static_cast<std::size_t>(((column & (kWrap - 1)) << 15) | ((row & (kWrap - 1)) << 2));
  }

  struct Private {};
  explicit PassTable(Private);

  const std::uint8_t* data() const { return bytes_.get(); }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), kSize}; }
  // Writable view, for setting up a table before it is shared.
  std::span<std::uint8_t> bytes() { return {bytes_.get(), kSize}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

}  // namespace engine::velmora
