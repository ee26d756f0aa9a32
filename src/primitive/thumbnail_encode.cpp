#include "primitive/thumbnail_encode.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace engine::primitive {
namespace {

using Encoded = std::expected<ThumbnailPictures, EncodingError>;

// The state every caller and every encode thread shares. Each encode thread holds a reference of
// its own, so the gate outlives an abandoned encode even while static objects are destroyed at
// exit.
struct EncodeGate {
  std::mutex mutex;
  std::condition_variable_any changed;
  EncodeThreadCounts counts;
};

// One encode's hand-over between its thread and its caller, guarded by the gate's mutex.
struct EncodeSlot {
  bool ready = false;
  std::optional<Encoded> encoded;
  std::exception_ptr exception;
};

std::shared_ptr<EncodeGate> encode_gate() {
  static const std::shared_ptr<EncodeGate> gate = std::make_shared<EncodeGate>();
  return gate;
}

// The colour picture here and the alpha picture, when there is one, at the same time on a second
// thread: an encode is at most these two threads. The alpha thread is detached and hands its
// result over through a future, which is waited for before this returns, so the planes it reads
// outlive it; once the result is handed over the thread has nothing of ours left to touch, and
// a process that exits while an abandoned encode runs leaves no thread to join.
Encoded encode_pictures(const YCbCrPlanes& planes) {
  std::future<std::expected<Av1Image, EncodingError>> alpha_future;
  if (planes.alpha_used) {
    std::packaged_task<std::expected<Av1Image, EncodingError>()> task(
        [&planes] { return encode_alpha_av1(planes); });
    alpha_future = task.get_future();
    std::thread(std::move(task)).detach();
  }
  std::optional<std::expected<Av1Image, EncodingError>> color;
  std::exception_ptr color_exception;
  try {
    color = encode_color_av1(planes);
  } catch (...) {
    color_exception = std::current_exception();
  }
  std::optional<std::expected<Av1Image, EncodingError>> alpha;
  std::exception_ptr alpha_exception;
  if (alpha_future.valid()) {
    try {
      alpha = alpha_future.get();
    } catch (...) {
      alpha_exception = std::current_exception();
    }
  }

  if (color_exception) std::rethrow_exception(color_exception);
  if (!*color) return std::unexpected(std::move(color->error()));
  if (alpha_exception) std::rethrow_exception(alpha_exception);
  ThumbnailPictures pictures{std::move(**color), std::nullopt};
  if (alpha) {
    if (!*alpha) return std::unexpected(std::move(alpha->error()));
    pictures.alpha = std::move(**alpha);
  }
  return pictures;
}

// The body of an encode thread. It owns the planes and creates its encoder, hands its result (or
// exception) to the slot, and releases everything before it counts itself finished, so that an
// abandoned encode holds nothing once the next one may start.
void run_encode(std::shared_ptr<EncodeGate> gate, std::shared_ptr<EncodeSlot> slot,
                YCbCrPlanes planes) {
  std::optional<Encoded> encoded;
  std::exception_ptr exception;
  try {
    encoded = encode_pictures(planes);
  } catch (...) {
    exception = std::current_exception();
  }
  planes = YCbCrPlanes{};
  {
    std::lock_guard lock(gate->mutex);
    slot->encoded = std::move(encoded);
    slot->exception = std::move(exception);
    slot->ready = true;
  }
  gate->changed.notify_all();
  // For an abandoned encode this is the last reference: its result goes here.
  slot.reset();
  {
    std::lock_guard lock(gate->mutex);
    --gate->counts.alive;
    ++gate->counts.finished;
  }
  gate->changed.notify_all();
}

}  // namespace

std::expected<ThumbnailPictures, EngineError> encode_thumbnail_pictures(YCbCrPlanes planes,
                                                                        std::stop_token stop) {
  const std::shared_ptr<EncodeGate> gate = encode_gate();
  const auto slot = std::make_shared<EncodeSlot>();
  std::thread thread;
  {
    std::unique_lock lock(gate->mutex);
    ++gate->counts.waiting;
    const bool free = gate->changed.wait(lock, stop, [&] { return gate->counts.alive == 0; });
    --gate->counts.waiting;
    if (!free) return std::unexpected(RuntimeError::cancelled());
    // Started and counted under the lock: no other caller can take the place in between.
    thread = std::thread(run_encode, gate, slot, std::move(planes));
    ++gate->counts.started;
    gate->counts.peak_alive = std::max(gate->counts.peak_alive, ++gate->counts.alive);
  }
  {
    std::unique_lock lock(gate->mutex);
    if (!gate->changed.wait(lock, stop, [&] { return slot->ready; })) {
      ++gate->counts.abandoned;
      lock.unlock();
      thread.detach();
      return std::unexpected(RuntimeError::cancelled());
    }
  }
  // The result is in; the thread only releases what it held, so joining it is short.
  thread.join();
  if (slot->exception) std::rethrow_exception(slot->exception);
  Encoded& encoded = *slot->encoded;
  if (!encoded) return std::unexpected(EngineError(ThumbnailError(std::move(encoded.error()))));
  return std::move(*encoded);
}

EncodeThreadCounts encode_thread_counts() {
  const std::shared_ptr<EncodeGate> gate = encode_gate();
  std::lock_guard lock(gate->mutex);
  return gate->counts;
}

}  // namespace engine::primitive
