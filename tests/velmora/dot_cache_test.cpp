#include "velmora/dot_cache.hpp"

#include <gtest/gtest.h>

namespace engine::velmora {
namespace {

using Role = DotCache::Role;

// The first user fills, users before the tile is published compute for themselves, the rest
// read; the tile is dropped after its last user, and a full budget makes every user compute.
TEST(DotCache, FillThenReadUntilEveryUserHadIt) {
  DotCache cache(4, 3 * 16 * 8);
  DotCache::Lease first = cache.acquire(5, 1, 0, 8, 16);
  ASSERT_EQ(first.role, Role::kFill);
  ASSERT_EQ(first.tile->dots.size(), 16u * 8);
  EXPECT_EQ(cache.acquire(5, 1, 0, 8, 16).role, Role::kCompute);  // not published yet
  first.tile->dots[3] = 0x0B;
  cache.publish(first.tile);
  const DotCache::Lease third = cache.acquire(5, 1, 0, 8, 16);
  ASSERT_EQ(third.role, Role::kRead);
  EXPECT_EQ(third.tile->dots[3], 0x0B);
  EXPECT_EQ(cache.held_bytes(), 16u * 8);
  // Other parities and regions are other tiles.
  EXPECT_EQ(cache.acquire(5, 0, 0, 8, 16).role, Role::kFill);
  EXPECT_EQ(cache.acquire(5, 1, 1, 8, 16).role, Role::kFill);
  EXPECT_EQ(cache.held_bytes(), 3u * 16 * 8);
  // The budget is spent: a new tile is computed by each user.
  EXPECT_EQ(cache.acquire(6, 1, 0, 8, 16).role, Role::kCompute);
  // The fourth user of (5, 1, 0) still reads it; then it is gone and its bytes are free.
  const DotCache::Lease fourth = cache.acquire(5, 1, 0, 8, 16);
  ASSERT_EQ(fourth.role, Role::kRead);
  EXPECT_EQ(fourth.tile->dots[3], 0x0B);
  EXPECT_EQ(cache.held_bytes(), 2u * 16 * 8);
  EXPECT_EQ(cache.acquire(5, 1, 0, 8, 16).role, Role::kFill);
}

TEST(DotCache, OnePassKeepsNothing) {
  DotCache cache(1, 1 << 20);
  EXPECT_EQ(cache.acquire(0, 0, 0, 8, 64).role, Role::kCompute);
  EXPECT_EQ(cache.held_bytes(), 0u);
}

}  // namespace
}  // namespace engine::velmora
