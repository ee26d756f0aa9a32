// make_thumbnail: a small AVIF preview of an image, converted to sRGB with the stored profiles.
//
// Runs on the engine worker thread and may be stopped from any other through its stop token. It
// keeps no state between calls except the encode thread that a stopped call may leave running
// (see thumbnail_encode.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/memory_budget.hpp"
#include "primitive/image_buffer.hpp"

namespace engine::primitive {

// The AVIF file bytes of a thumbnail whose longer side is `thumbnail_width` pixels. Failures are
// ThumbnailErrors (an IccError from the colour set-up, or an EncodingError). Once `stop` is
// requested it returns RuntimeError Cancelled: at once when it is requested before the call,
// within a row of the resampling or the colour conversion, and while the encoder runs as soon as
// the request is seen (the encoder's thread is left to finish on its own). A thumbnail whose
// making does not fit in `memory` beside what the daemon holds is refused with
// MemoryBudgetExceeded before anything is allocated.
std::expected<std::vector<std::uint8_t>, EngineError> make_thumbnail(const SharedImage& image,
                                                                     std::uint64_t thumbnail_width,
                                                                     std::stop_token stop = {},
                                                                     MemoryBudget memory = {});

}  // namespace engine::primitive
