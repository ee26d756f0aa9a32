// PassTable: the per-job random choice of the pass that prints each dot of a multi-pass job.
//
// The job's positions fold onto 8192 × 8192 cells (job column mod 8192, raster row mod 8192);
// each cell holds one pass number from 0 to passes − 1 per ink. Instead of storing the 2^28
// bytes, a cell's four bytes are computed when asked for from a 64-bit keyed hash of the cell
// (the splitmix64 output at the cell's index of a stream seeded by the key), so every byte is
// uniform over the passes and independent of every other byte, and the table costs no memory
// and no set-up. The key is drawn once per job from a generator (the thread's generator seeded
// by the operating system, or a seeded one that tests pass to make a job reproducible).
// Immutable: any number of threads read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/base/print_constants.hpp"
#include "velmora/util.hpp"

namespace engine::velmora {

class PassTable {
 public:
  static constexpr std::uint64_t kWrap = 8192;  // columns and rows repeat with this period
  // The cells that the positions fold onto.
  static constexpr std::size_t kCells = kWrap * kWrap;

  // A table for `passes` (1 to 256) whose key is drawn from `rng`. A job uses thread_rng(), so
  // its table is not reproducible; tests pass a seeded generator.
  static std::shared_ptr<PassTable> generate(unsigned passes, Rng& rng);
  static std::shared_ptr<PassTable> generate(unsigned passes) {
    return generate(passes, thread_rng());
  }

  PassTable(unsigned passes, std::uint64_t key);

  unsigned passes() const { return passes_; }
  std::uint64_t key() const { return key_; }

  // Index of the cell that raster row `row` and job column `column` fold onto (0 to kCells − 1).
  static constexpr std::uint64_t cell(std::uint64_t row, std::uint64_t column) {
    return ((column & (kWrap - 1)) << 13) | (row & (kWrap - 1));
  }

  static_assert(kInkCount == 4, "one pass byte per ink fills the 32-bit word of a cell");
  // The four pass bytes of a cell, ink k in byte k (bits 8k to 8k + 7).
  std::uint32_t cell_passes(std::uint64_t cell) const {
    const std::uint64_t z = splitmix64(key_, cell);
    // Ink k takes the 16-bit field k and scales it to the passes: for a power of two this is
    // the field's top bits, exactly uniform; other counts are off by at most passes / 65536.
    const auto byte = [&](unsigned k) {
      const auto field = static_cast<std::uint32_t>((z >> (16 * k)) & 0xFFFF);
      return ((field * passes_) >> 16) << (8 * k);
    };
    return byte(0) | byte(1) | byte(2) | byte(3);
  }
  std::uint32_t passes_at(std::uint64_t row, std::uint64_t column) const {
    return cell_passes(cell(row, column));
  }
  // The pass byte of ink k (0 to 3) at (row, column).
  std::uint8_t at(std::uint64_t row, std::uint64_t column, unsigned ink) const {
    return static_cast<std::uint8_t>(passes_at(row, column) >> (8 * ink));
  }

  // Bit k set when ink k's pass at the cell is `pass`: the dots the segment printing `pass`
  // keeps there.
  std::uint8_t keep_mask(std::uint64_t cell, std::uint32_t pass) const {
    // A byte of `differ` is 0 where the cell's byte is the pass.
    const std::uint32_t differ = cell_passes(cell) ^ ((pass & 0xFF) * 0x01010101u);
    return static_cast<std::uint8_t>(((differ & 0xFF) == 0) | ((differ & 0xFF00) == 0) << 1 |
                                     ((differ & 0xFF0000) == 0) << 2 |
                                     ((differ & 0xFF000000) == 0) << 3);
  }

 private:
  unsigned passes_;
  std::uint64_t key_;
};

}  // namespace engine::velmora
