// ParallelFrameCompressor: compresses the bytes of one container entry, handed over in pieces
// of any size while the entry is being produced, into one LZ4 frame in a file of its own, with
// the compression of its 64 KiB blocks spread over the threads of a BlockExecutor. The frame is
// byte for byte the one FrameCompressor (and so the container writer) makes from the same bytes.
//
// LZ4's linked blocks let each block refer back into the 64 KiB before it, and the frame's
// streaming compressor finds the same matches in block k whether it has seen the whole entry or
// only that window: so every full block is compressed at the frame's level with the preceding
// 64 KiB as its history, on an executor thread, and an ordered assembler appends the finished
// blocks to the file in entry order. A frame's blocks form one chain, run by at most one
// executor task at a time: a block queued while a task of its frame's chain is queued or running
// is taken by that task straight after the block before it, with the frame's one LZ4 stream,
// which goes on from that block as LZ4's frame compressor itself does (so the stream and its
// tables stay on one thread while the frame has work, and no dictionary is loaded mid-frame);
// only a block after one stored raw loads its window as the dictionary. When its chain has no
// task, a frame gathers half its blocks in flight (`max_blocks_in_flight` / 2, at least one)
// before it posts one, so that a task compresses a run of blocks with the stream's tables in its
// thread's caches (between two blocks of a frame a job's threads do other work, which pushes
// them out); finish(), and update() when it has to wait for a block, post the task at once.
// Frames still run in parallel with each other, a task each.
// The frame header, the raw-block fallback for a block that does not shrink, the end mark and
// the content checksum are written as LZ4's frame API writes them.
//
// Memory: at most `max_blocks_in_flight` blocks (128 KiB of input and 64 KiB of output each)
// are queued, being compressed or waiting to be written, and the frame keeps one LZ4 stream
// with its 128 KiB of history; update() waits for the oldest one (running queued tasks itself
// meanwhile) when that many are out. A task goes on while its chain has blocks queued (at most
// that many at any time) and ends once none is. A stop requested on `stop` takes effect at the
// next block: the task does not compress it (nor any after it) and update() or finish() returns
// Cancelled.
//
// update() and finish() are called by one thread at a time (the producer); the chain's task
// runs on the executor's threads and shares only the chain's queue with the producer, under a
// mutex. Dropping the compressor abandons the frame: the blocks its queued task takes are
// skipped, those it gathered and had not posted yet are dropped, and the file stays incomplete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>

#include "lib/base/error.hpp"
#include "zorvane_container/block_executor.hpp"

namespace zorvane {

class ParallelFrameCompressor {
 public:
  static constexpr std::size_t kDefaultBlocksInFlight = 8;

  // Creates (or truncates) `frame_path` and writes the frame header into it. `executor` must
  // outlive the compressor's use (update() and finish()).
  static std::expected<ParallelFrameCompressor, engine::RuntimeError> create(
      const std::filesystem::path& frame_path, BlockExecutor& executor, std::stop_token stop = {},
      std::size_t max_blocks_in_flight = kDefaultBlocksInFlight);

  ParallelFrameCompressor(ParallelFrameCompressor&&) noexcept;
  ParallelFrameCompressor& operator=(ParallelFrameCompressor&&) noexcept;
  ~ParallelFrameCompressor();

  // Appends `bytes` to the entry; every block they complete is queued for compression.
  std::expected<void, engine::RuntimeError> update(std::span<const std::byte> bytes);
  // Compresses the last, short block, waits for every block, writes the end of the frame and
  // closes the file; returns the frame's length. Call once.
  std::expected<std::uint64_t, engine::RuntimeError> finish();

  // The bytes appended so far: the entry's uncompressed length once finished.
  std::uint64_t content_size() const;

 private:
  struct State;
  explicit ParallelFrameCompressor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorvane
