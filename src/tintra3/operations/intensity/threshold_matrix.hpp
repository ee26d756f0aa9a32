// ThresholdMatrix: the constant 1024 × 1024 blue-noise threshold table that screening compares
// ink values against, one byte per ink in each cell (cyan, magenta, yellow, black).
//
// The table is embedded in the program (threshold_matrix.bin, made by
// tools/threshold_matrix_gen) and tiles the print raster in both directions. Each ink plane holds
// every value 0..255 exactly 4096 times, the planes are independent of each other, and
// neighbouring thresholds differ widely, so that the dots of any ink value are spread evenly.
// It is read-only: any number of threads read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Defined by threshold_matrix.cpp; hidden, so that the table is addressed directly.
extern "C" __attribute__((visibility("hidden"))) const std::uint8_t engine_threshold_matrix[];

namespace engine::tintra3 {

struct ThresholdMatrix {
  static constexpr std::uint64_t kSide = 1024;
  static constexpr std::uint64_t kMask = kSide - 1;
  static constexpr std::size_t kInks = 4;
  static constexpr std::size_t kBytes = kSide * kSide * kInks;

  // The whole table: the threshold of ink k in cell (x, y) is at y × 4096 + x × 4 + k.
  static std::span<const std::uint8_t, kBytes> bytes() {
    return std::span<const std::uint8_t, kBytes>(engine_threshold_matrix, kBytes);
  }

  // The four thresholds of the cell that print position (row, column) falls on.
  static const std::uint8_t* cell(std::uint64_t row, std::uint64_t column) {
    return engine_threshold_matrix + ((row & kMask) << 12) + ((column & kMask) << 2);
  }
};

}  // namespace engine::tintra3
