// make_thumbnail: a small AVIF preview of an image, converted to sRGB with the stored profiles.
//
// Runs on the engine worker thread and may be stopped from any other through its stop token. It
// keeps no state between calls; the encoding runs in a process of its own, which a stop kills
// (see thumbnail_encode.hpp), so a stopped call leaves nothing running.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/memory_budget.hpp"
#include "primitive/image_buffer.hpp"
#include "primitive/thumbnail_frame.hpp"

namespace engine::primitive {

// The AVIF file bytes of a thumbnail whose longer side is `thumbnail_width` pixels. Failures are
// ThumbnailErrors (an IccError from the colour set-up, or an EncodingError). Once `stop` is
// requested it returns RuntimeError Cancelled: at once when it is requested before the call,
// within a row of the resampling or the colour conversion, and while the encoder runs at once (its
// process is killed and reaped before the call returns). A thumbnail whose making does not fit in
// `memory` beside what the daemon holds is refused with MemoryBudgetExceeded before anything is
// allocated.
std::expected<std::vector<std::uint8_t>, EngineError> make_thumbnail(const SharedImage& image,
                                                                     std::uint64_t thumbnail_width,
                                                                     std::stop_token stop = {},
                                                                     MemoryBudget memory = {});

// The most memory that making a thumbnail of `size` holds at once, in this process and the
// encoder's together: the sRGB frame, the planes, the planes handed to the encoder, and the
// encoder's copy, reconstruction and per-block state of the colour picture and, when `alpha`,
// of the alpha picture. Both sides must be within the encoder's range (check_thumbnail_size).
std::uint64_t thumbnail_peak_bytes(ThumbnailSize size, bool alpha);

}  // namespace engine::primitive
