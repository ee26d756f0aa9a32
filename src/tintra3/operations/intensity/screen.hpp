// screen: turns the four ink values of one print position into its dot byte by ordered
// dithering against the ThresholdMatrix, or solid for the inks that `no_filter` exempts.
//
// A pure function over constant data; any number of threads call it at once.
#pragma once

#include <array>
#include <cstdint>

#include "lib/base/print_constants.hpp"
#include "tintra3/operations/intensity/threshold_matrix.hpp"

namespace engine::tintra3 {

// Ink values in ink order: cyan, magenta, yellow, black.
using InkValues = std::array<std::uint8_t, kInkCount>;

// Dot byte for (row, column): bit k is set when ink k fires. A screened ink fires when its value
// is greater than the threshold of its plane in the cell (row mod 1024, column mod 1024); a solid
// ink fires when its value is not 0. `no_filter` 1 makes black solid, 2 makes every ink solid,
// and every other value screens all four.
inline std::uint8_t screen(std::uint64_t row, std::uint64_t column, const InkValues& values,
                           std::uint8_t no_filter) {
  const std::uint8_t* threshold = ThresholdMatrix::cell(row, column);
  const bool screen_cmy = no_filter != 2;
  const bool screen_black = no_filter != 1 && no_filter != 2;
  const auto fires = [&](std::size_t k, bool screened) {
    return static_cast<std::uint8_t>((screened ? values[k] > threshold[k] : values[k] != 0) << k);
  };
  return fires(0, screen_cmy) | fires(1, screen_cmy) | fires(2, screen_cmy) |
         fires(3, screen_black);
}

// The screening of `no_filter` as a mask over the thresholds of a cell (ink k in byte k): 0xFF
// where an ink is screened, 0 where it is solid (a value fires against threshold 0 exactly when
// it is not 0). What the row kernels' screen_row takes.
inline std::uint32_t screen_keep(std::uint8_t no_filter) {
  const std::uint32_t cmy = no_filter != 2 ? 0x00FFFFFFu : 0;
  const std::uint32_t black = no_filter != 1 && no_filter != 2 ? 0xFF000000u : 0;
  return cmy | black;
}

}  // namespace engine::tintra3
