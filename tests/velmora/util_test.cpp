#include "velmora/util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace engine::velmora {
namespace {

TEST(FillUniformBytes, DrawsWithoutBias) {
  Rng rng(5);
  // 64 passes, and 3, a bound that does not divide 256 and is drawn by rejection without bias.
  for (unsigned bound : {3u, 64u}) {
    std::vector<std::uint8_t> bytes(64 * 100'000 + 5);  // an odd length, past whole words
    fill_uniform_bytes(rng, bytes, bound);
    std::vector<double> seen(256);
    for (std::uint8_t b : bytes) ++seen[b];
    const double each = static_cast<double>(bytes.size()) / bound;
    for (unsigned v = 0; v < 256; ++v) {
      if (v >= bound) {
        ASSERT_EQ(seen[v], 0) << bound << " " << v;
      } else {
        EXPECT_NEAR(seen[v], each, 6 * std::sqrt(each)) << bound << " " << v;
      }
    }
  }
}

}  // namespace
}  // namespace engine::velmora
