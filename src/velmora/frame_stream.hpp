// FrameStream: compresses one head file into its container frame on a thread of its own while
// the bitmap writer is still writing the file, so that packing the container after the last
// swath only has to copy the frame.
//
// The bitmap writer appends the same bytes it writes to the head file; they are collected in
// chunks and handed to the stream's thread, which feeds them to a FrameCompressor (the frame is
// byte for byte the one the container writer makes from the finished file). At most a few
// chunks wait at a time: when compression falls behind, append() waits for it, and with it the
// bitmap writer and, through the pool's back-pressure, the whole job, so memory stays bounded.
// append() and finish() are called by one thread (the bitmap writer); the stream's own thread
// is the only other user of its state, which a mutex guards.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "lib/base/error.hpp"
#include "zorvane_container/frame_compressor.hpp"

namespace engine::velmora {

class FrameStream {
 public:
  static constexpr std::size_t kChunkSize = 256 * 1024;
  static constexpr std::size_t kMaxWaitingChunks = 8;

  // Creates the frame file at `frame_path` and starts the stream's thread.
  static std::expected<std::unique_ptr<FrameStream>, EngineError> start(
      const std::filesystem::path& frame_path);

  struct Private {};
  FrameStream(Private, zorvane::FrameCompressor compressor);
  // Stops the thread; a frame that was not finished stays incomplete.
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // Appends `bytes` to the entry; returns the compressor's error once it has failed.
  std::expected<void, EngineError> append(std::span<const std::uint8_t> bytes);
  // Hands over the last bytes, waits until the frame is complete and closed, and returns the
  // first error. Call once.
  std::expected<void, EngineError> finish();

 private:
  void run();
  std::expected<void, EngineError> send_chunk();

  zorvane::FrameCompressor compressor_;
  std::vector<std::uint8_t> chunk_;  // being filled by append()

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> waiting_;  // full chunks, oldest first
  std::vector<std::vector<std::uint8_t>> spare_;   // compressed chunks, for reuse
  bool closing_ = false;                           // no more chunks will come
  std::optional<EngineError> failure_;
  std::thread thread_;
};

}  // namespace engine::velmora
