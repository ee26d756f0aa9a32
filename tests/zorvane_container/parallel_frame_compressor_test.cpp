#include "zorvane_container/parallel_frame_compressor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <stop_token>

#include "block_threads.hpp"
#include "container_test_support.hpp"
#include "zorvane_container/frame_compressor.hpp"

namespace zorvane {
namespace {

using namespace zorvane::testing;

constexpr std::size_t kBlock = 65536;

std::span<const std::byte> bytes_of(const std::string& text, std::size_t at, std::size_t size) {
  return std::as_bytes(std::span(text.data() + at, size));
}

// `period` random bytes, repeated until `size`: every match lies exactly `period` bytes back.
std::string periodic(std::size_t period, std::size_t size, std::uint32_t seed) {
  const std::string unit = random_bytes(period, seed);
  std::string bytes;
  while (bytes.size() < size) bytes += unit;
  bytes.resize(size);
  return bytes;
}

// Blocks that do not shrink (random) between blocks that do (zeros and a sparse bitmap).
std::string mixed_blocks() {
  return random_bytes(kBlock, 11) + std::string(kBlock, '\0') + random_bytes(kBlock, 12) +
         sparse_bitmap(kBlock, 13) + random_bytes(kBlock / 2, 14);
}

// The frame the sequential compressor (LZ4's frame API) makes of `bytes`.
std::string sequential_frame(const fs::path& path, const std::string& bytes) {
  auto compressor = FrameCompressor::create(path);
  EXPECT_TRUE(compressor.has_value());
  if (!compressor) return {};
  EXPECT_TRUE(compressor->update(bytes_of(bytes, 0, bytes.size())));
  EXPECT_TRUE(compressor->finish().has_value());
  return read_file(path);
}

// Feeds `bytes` in pieces of random sizes (1 byte to three blocks) to a parallel compressor.
std::expected<std::uint64_t, engine::RuntimeError> parallel_frame(
    ParallelFrameCompressor& compressor, const std::string& bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t size = std::min<std::size_t>(1 + random() % (3 * kBlock), bytes.size() - at);
    if (auto updated = compressor.update(bytes_of(bytes, at, size)); !updated) {
      return std::unexpected(updated.error());
    }
    at += size;
  }
  return compressor.finish();
}

struct Input {
  const char* name;
  std::string bytes;
};

std::vector<Input> inputs() {
  return {
      {"empty", ""},
      {"one byte", "\x5a"},
      {"one byte short of a block", sparse_bitmap(kBlock - 1, 1)},
      {"one block", sparse_bitmap(kBlock, 2)},
      {"one block and a byte", sparse_bitmap(kBlock + 1, 3)},
      {"three blocks less a byte", sparse_bitmap(3 * kBlock - 1, 4)},
      {"three blocks and a byte", sparse_bitmap(3 * kBlock + 1, 5)},
      {"zeros", std::string(5 * kBlock + 100, '\0')},
      {"random", random_bytes(4 * kBlock + 7, 6)},
      {"incompressible blocks among compressible ones", mixed_blocks()},
      {"sparse bit patterns with a short last block", sparse_bitmap(16 * kBlock + 123, 7)},
      {"matches exactly the farthest distance back", periodic(kBlock - 1, 5 * kBlock, 8)},
      {"matches one byte beyond the farthest distance", periodic(kBlock, 5 * kBlock, 9)},
      {"a period just inside a block", periodic(kBlock - 4, 3 * kBlock + 9, 10)},
  };
}

// Each input, on 8 threads with 8 blocks in flight and on no thread but the caller's with one:
// the parallel frame is the sequential one byte for byte, its length is returned, its blocks
// went through one chain (never two of its tasks queued, at most a task per block, and exactly
// one per block when each block is written before the next is queued), and the lz4 command
// restores the input from it.
TEST(ParallelFrameCompressor, MakesTheSequentialFrame) {
  TempDir dir;
  const bool lz4 = have_lz4_command();
  std::uint32_t seed = 100;
  for (const Input& input : inputs()) {
    SCOPED_TRACE(input.name);
    const std::string expected = sequential_frame(dir / "sequential.lz4", input.bytes);
    ASSERT_GT(expected.size(), 0u);
    for (const auto& [threads, in_flight] : {std::pair<std::size_t, std::size_t>{8, 8}, {0, 1}}) {
      SCOPED_TRACE(fmt::format("{} threads, {} blocks in flight", threads, in_flight));
      BlockThreads executor(threads);
      const fs::path path = dir / "parallel.lz4";
      auto compressor = ParallelFrameCompressor::create(path, executor, {}, in_flight);
      ASSERT_TRUE(compressor.has_value());
      const auto length = parallel_frame(*compressor, input.bytes, ++seed);
      ASSERT_TRUE(length.has_value()) << length.error().text;
      const std::string frame = read_file(path);
      EXPECT_EQ(*length, frame.size());
      EXPECT_TRUE(frame == expected)
          << "parallel " << frame.size() << " bytes, sequential " << expected.size();
      EXPECT_EQ(compressor->content_size(), input.bytes.size());
      const std::size_t blocks = (input.bytes.size() + kBlock - 1) / kBlock;
      EXPECT_LE(executor.most_queued(), 1u);
      if (in_flight == 1) {
        EXPECT_EQ(executor.ran(), blocks);
      } else {
        EXPECT_LE(executor.ran(), blocks);
      }
      if (lz4) {
        const auto decoded = lz4_decode(path);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(*decoded == input.bytes);
      }
    }
  }
}

// Several frames at once on the same threads, as a job's four head files are: their blocks
// arrive in turns, a thread goes from a chain of one frame to a chain of another, and a frame's
// stream goes on from its last block on whichever thread runs its chain's next task. Every frame
// is still its sequential frame byte for byte, on two threads and on the caller's alone, and no
// frame ever has two tasks queued.
TEST(ParallelFrameCompressor, FramesSharingThreadsMakeTheirSequentialFrames) {
  TempDir dir;
  const std::vector<std::string> entries = {
      sparse_bitmap(9 * kBlock + 17, 41), sparse_bitmap(9 * kBlock + 17, 42),
      periodic(kBlock - 3, 8 * kBlock, 43), mixed_blocks(), std::string(7 * kBlock, '\0')};
  std::vector<std::string> expected;
  for (const std::string& bytes : entries) {
    expected.push_back(sequential_frame(dir / "sequential.lz4", bytes));
  }
  for (const std::size_t threads : {2, 0}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    BlockThreads executor(threads);
    std::vector<ParallelFrameCompressor> compressors;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      auto compressor =
          ParallelFrameCompressor::create(dir / fmt::format("frame{}.lz4", e), executor, {}, 3);
      ASSERT_TRUE(compressor.has_value());
      compressors.push_back(std::move(*compressor));
    }
    // Turns of 24 KiB each: a block is completed every two or three turns of its frame.
    constexpr std::size_t kTurn = 24 * 1024;
    for (std::size_t at = 0;; at += kTurn) {
      bool fed = false;
      for (std::size_t e = 0; e < entries.size(); ++e) {
        if (at >= entries[e].size()) continue;
        const std::size_t size = std::min(kTurn, entries[e].size() - at);
        ASSERT_TRUE(compressors[e].update(bytes_of(entries[e], at, size)));
        fed = true;
      }
      if (!fed) break;
    }
    for (std::size_t e = 0; e < entries.size(); ++e) {
      SCOPED_TRACE(fmt::format("entry {}", e));
      const auto length = compressors[e].finish();
      ASSERT_TRUE(length.has_value()) << length.error().text;
      const std::string frame = read_file(dir / fmt::format("frame{}.lz4", e));
      EXPECT_EQ(*length, frame.size());
      EXPECT_TRUE(frame == expected[e])
          << "parallel " << frame.size() << " bytes, sequential " << expected[e].size();
    }
    EXPECT_LE(executor.most_queued(), entries.size());
  }
}

// Blocks queued while their chain's task waits join that task: with nobody running tasks until
// finish(), the whole frame (raw blocks, after which the next block loads its window, included)
// is one task, and still the sequential frame byte for byte.
TEST(ParallelFrameCompressor, QueuedBlocksJoinTheirChainsTask) {
  TempDir dir;
  const std::vector<Input> cases = {
      {"sparse bit patterns", sparse_bitmap(6 * kBlock + 5, 51)},
      {"incompressible blocks among compressible ones", mixed_blocks()},
  };
  for (const Input& input : cases) {
    SCOPED_TRACE(input.name);
    const std::string expected = sequential_frame(dir / "sequential.lz4", input.bytes);
    BlockThreads executor(0);
    const fs::path path = dir / "chain.lz4";
    auto compressor = ParallelFrameCompressor::create(path, executor, {}, 8);
    ASSERT_TRUE(compressor.has_value());
    ASSERT_TRUE(compressor->update(bytes_of(input.bytes, 0, input.bytes.size())));
    EXPECT_EQ(executor.ran(), 0u);
    const auto length = compressor->finish();
    ASSERT_TRUE(length.has_value()) << length.error().text;
    EXPECT_EQ(executor.ran(), 1u);
    const std::string frame = read_file(path);
    EXPECT_EQ(*length, frame.size());
    EXPECT_TRUE(frame == expected)
        << "parallel " << frame.size() << " bytes, sequential " << expected.size();
  }
}

// A stop takes effect at the next block: blocks queued before it are not compressed, and the
// compressor reports Cancelled from update() and finish().
TEST(ParallelFrameCompressor, StopsAtTheNextBlock) {
  TempDir dir;
  const std::string bytes = sparse_bitmap(6 * kBlock, 21);
  {
    // Queued, not yet run (no threads): the stop comes before their turn.
    BlockThreads executor(0);
    std::stop_source stop;
    auto compressor =
        ParallelFrameCompressor::create(dir / "queued.lz4", executor, stop.get_token(), 4);
    ASSERT_TRUE(compressor.has_value());
    ASSERT_TRUE(compressor->update(bytes_of(bytes, 0, 3 * kBlock)));
    stop.request_stop();
    // finish() runs the chain's queued task itself: had it compressed its blocks after the stop,
    // they would carry no error and the frame would go on.
    const auto finished = compressor->finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), engine::RuntimeError::cancelled());
    EXPECT_EQ(executor.ran(), 1u);
  }
  {
    // Running on threads: the next full block is refused.
    BlockThreads executor(2);
    std::stop_source stop;
    auto compressor =
        ParallelFrameCompressor::create(dir / "running.lz4", executor, stop.get_token());
    ASSERT_TRUE(compressor.has_value());
    ASSERT_TRUE(compressor->update(bytes_of(bytes, 0, 2 * kBlock)));
    stop.request_stop();
    const auto updated = compressor->update(bytes_of(bytes, 2 * kBlock, kBlock));
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error(), engine::RuntimeError::cancelled());
  }
}

// Dropping a compressor with blocks still queued abandons them: the executor may still run (or
// drop) the chain's task afterwards (one for the three blocks), and it only skips them.
TEST(ParallelFrameCompressor, DroppedWithBlocksQueued) {
  TempDir dir;
  BlockThreads executor(0);
  {
    auto compressor = ParallelFrameCompressor::create(dir / "dropped.lz4", executor, {}, 4);
    ASSERT_TRUE(compressor.has_value());
    const std::string bytes = random_bytes(3 * kBlock, 31);
    ASSERT_TRUE(compressor->update(bytes_of(bytes, 0, bytes.size())));
  }
  std::size_t ran = 0;
  while (executor.run_one()) ++ran;
  EXPECT_EQ(ran, 1u);
}

}  // namespace
}  // namespace zorvane
