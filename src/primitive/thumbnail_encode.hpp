// encode_thumbnail_pictures: the AV1 encoding of a thumbnail's planes, run where a stop can
// abandon it. rav1e cannot be interrupted inside its encoding call, so the encoding runs on a
// thread of its own that owns everything it touches (the planes, the encoders); a caller whose
// stop is requested returns at once and leaves that thread to finish alone and drop its result.
// The encode thread encodes the colour picture and, for planes with alpha, starts one more thread
// for the alpha picture, which it joins: an encode is at most these two threads (and the tiles of
// both pictures go to rav1e's process-wide worker pool, which does not grow).
//
// At most one encode is alive in the process at any time: a call first waits, still honouring its
// own stop, until the previous one (abandoned, or another caller's) has finished, so starting and
// cancelling thumbnails in a loop cannot pile up encoders or their memory. Callable from any
// thread; the stop token may be requested from any thread. An abandoned encode needs no joining:
// it keeps its shared state alive itself, so the process may exit while it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>

#include "lib/base/error.hpp"
#include "primitive/av1_encoder.hpp"
#include "primitive/ycbcr_planes.hpp"

namespace engine::primitive {

struct ThumbnailPictures {
  Av1Image color;
  // Encoded only when the planes' alpha is used.
  std::optional<Av1Image> alpha;
};

// The colour picture and, when `planes.alpha_used`, the alpha picture of `planes`. Errors: the
// encoder's EncodingError as a ThumbnailError, or RuntimeError Cancelled once `stop` is requested
// before the encoding has finished. An exception thrown by the encoding (std::bad_alloc) is
// rethrown to the caller.
std::expected<ThumbnailPictures, EngineError> encode_thumbnail_pictures(YCbCrPlanes planes,
                                                                        std::stop_token stop);

// What the encode threads have done since the process started, for tests and diagnostics.
struct EncodeThreadCounts {
  std::uint64_t started = 0;    // encodes started (each on a thread of its own)
  std::uint64_t finished = 0;   // encodes that have released everything they held
  std::uint64_t abandoned = 0;  // encodes whose caller returned Cancelled while they ran
  int alive = 0;                // encodes running now
  int peak_alive = 0;           // the most encodes that were ever running at once
  int waiting = 0;              // calls now waiting for a running encode to finish
};
EncodeThreadCounts encode_thread_counts();

}  // namespace engine::primitive
