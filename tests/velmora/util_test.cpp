/*
 * Checks splitmix64 against a fixed table: given a seed and an index, it must return that seed's
 * output at that position, counted from 0.
 */
#include "velmora/util.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace engine::velmora {
namespace {

// The published outputs of splitmix64 for the seeds 0 and 1234567.
TEST(Splitmix64, GivesThePublishedStream) {
  struct Case {
    std::uint64_t seed, index, output;
  };
  // Outputs span the full unsigned range: 16408922859458223821 is above the signed 64-bit maximum,
  // hence the ull suffixes.
  const Case cases[] = {
      {0, 0, 0xE220A8397B1DCDAFull},        {0, 1, 0x6E789E6AA1B965F4ull},
      {0, 2, 0x06C45D188009454Full},        {1234567, 0, 6457827717110365317ull},
      {1234567, 1, 3203168211198807973ull}, {1234567, 2, 9817491932198370423ull},
      {1234567, 3, 4593380528125082431ull}, {1234567, 4, 16408922859458223821ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitmix64(c.seed, c.index), c.output) << c.seed << " " << c.index;
  }
}

}  // namespace
}  // namespace engine::velmora
