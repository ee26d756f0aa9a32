/*
 * Moves the compression of a byte stream off the caller's thread. append gathers bytes into chunks
 * of kChunkSize, and a worker thread feeds these to the compressor in order. The mutex guards the
 * queue, the spare buffers, closing_ and failure_, while chunk_ belongs to the appending side
 * alone. A compressor error stops the worker and reaches the caller from a later send or from
 * finish, which must follow the last append for the frame to be completed.
 */
#include "velmora/frame_stream.hpp"

#include <algorithm>
#include <utility>

namespace engine::velmora {

std::expected<std::unique_ptr<FrameStream>, EngineError> FrameStream::start(
    const std::filesystem::path& frame_path) {
  auto compressor = zorvane::FrameCompressor::create(frame_path);
  if (!compressor) return std::unexpected(EngineError(std::move(compressor.error())));
  auto stream = std::make_unique<FrameStream>(Private{}, std::move(*compressor));
  try {
    // The worker keeps a raw pointer to the stream, so the object must stay at one address; the
    // heap allocation gives it that.
    stream->thread_ = std::thread([self = stream.get()] { self->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(EngineError(RuntimeError::processing_failed(e.what())));
  }
  return stream;
}

FrameStream::FrameStream(Private, zorvane::FrameCompressor compressor)
    : compressor_(std::move(compressor)) {
  chunk_.reserve(kChunkSize);
}

FrameStream::~FrameStream() {
  {
    std::lock_guard lock(mutex_);
    // On its own this would let the worker finish the frame; the failure set below makes run leave
    // before that point.
    closing_ = true;
    // Whatever still waits is dropped: an unfinished frame is never used.
    if (!failure_) failure_ = RuntimeError::processing_failed("frame stream dropped");
    waiting_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, EngineError> FrameStream::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kChunkSize - chunk_.size());
    chunk_.insert(chunk_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (chunk_.size() == kChunkSize) {
      if (auto sent = send_chunk(); !sent) return sent;
    }
  }
  return {};
}

std::expected<void, EngineError> FrameStream::send_chunk() {
  std::vector<std::uint8_t> next;
  {
    std::unique_lock lock(mutex_);
    // This wait bounds the memory in use: a caller faster than the compressor sleeps until the
    // worker takes a chunk or fails.
    changed_.wait(lock, [&] { return waiting_.size() < kMaxWaitingChunks || failure_; });
    if (failure_) return std::unexpected(*failure_);
    waiting_.push_back(std::move(chunk_));
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  changed_.notify_all();
  // Clearing keeps the capacity, so a buffer recycled through spare_ can be filled again without a
  // new allocation.
  next.clear();
  next.reserve(kChunkSize);
  chunk_ = std::move(next);
  return {};
}

std::expected<void, EngineError> FrameStream::finish() {
  // The last chunk is usually shorter than kChunkSize, so append has not sent it.
  if (!chunk_.empty()) {
    if (auto sent = send_chunk(); !sent) return sent;
  }
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void FrameStream::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A failure is tested first and ends the loop even with chunks waiting; closing_ counts only
    // once the queue is empty, so chunks queued before finish are compressed first.
    changed_.wait(lock, [&] { return !waiting_.empty() || closing_ || failure_; });
    if (failure_) break;
    if (waiting_.empty()) {
      // Closing with nothing left: the frame is complete.
      lock.unlock();
      auto finished = compressor_.finish();
      lock.lock();
      if (!finished) failure_ = EngineError(std::move(finished.error()));
      break;
    }
    std::vector<std::uint8_t> chunk = std::move(waiting_.front());
    waiting_.pop_front();
    // Compressing without the lock lets the caller go on queueing, and the notification tells a
    // blocked send_chunk that a place is free.
    lock.unlock();
    changed_.notify_all();
    auto updated = compressor_.update(std::as_bytes(std::span(chunk)));
    lock.lock();
    if (!updated) {
      failure_ = EngineError(std::move(updated.error()));
      break;
    }
    spare_.push_back(std::move(chunk));
  }
  lock.unlock();
  // Wakes a sender still waiting on a full queue, so that it sees failure_ and returns.
  changed_.notify_all();
}

}  // namespace engine::velmora
