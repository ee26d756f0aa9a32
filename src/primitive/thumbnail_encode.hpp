// encode_thumbnail_pictures: the AV1 encoding of a thumbnail's planes, run where a stop ends it at
// once. rav1e cannot be interrupted inside its encoding call, so the encoding runs in a process of
// its own, this executable in its encoder mode (thumbnail_encoder_child.hpp), which a stop kills:
// a stopped thumbnail leaves nothing running, and the next one starts at once.
//
// The planes go to the encoder process in an anonymous memory file, its standard input, and are
// freed here as soon as they are in it; the pictures come back through a pipe. The call returns
// only once the process has been reaped. Callable from any thread; the stop token may be
// requested from any thread. Each call has its own process, so calls on several threads run side
// by side.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "primitive/encoder_wire.hpp"
#include "primitive/ycbcr_planes.hpp"

namespace engine::primitive {

// The program an encode runs and its argument vector (argv[0] included). By default this
// executable in its encoder mode; tests give others (a process that dies, or writes garbage).
struct EncoderCommand {
  std::string program;
  std::vector<std::string> argv;
};
EncoderCommand default_encoder_command();

// The colour picture and, when `planes.alpha_used`, the alpha picture of `planes`. Errors: the
// encoder's EncodingError as a ThumbnailError, an EncodingError that says what went wrong when
// the encoder process could not be started, ended without a sound reply or wrote garbage, or
// RuntimeError Cancelled once `stop` is requested before the encoding has finished (the process
// is killed then). An encoder process that ran out of memory is rethrown here as std::bad_alloc.
std::expected<ThumbnailPictures, EngineError> encode_thumbnail_pictures(
    YCbCrPlanes planes, std::stop_token stop,
    const EncoderCommand& command = default_encoder_command());

// The memory one encode takes at its peak, for a picture of `width` × `height` pixels, with the
// alpha picture when `alpha`: the encoder process's resident size (a fixed part for the
// executable, its libraries and rav1e's worker threads; for each pixel its copy of the planes and
// rav1e's source, reconstruction and block state) and the planes' memory file, which is freed
// once the process has read it. Measured with thumbnail_bench on a 6000 × 4000 photograph (peak
// resident size 11.6 MiB at 256 × 171, 17.6 MiB at 512 × 341, 46.3 MiB at 1024 × 683; with alpha
// 21.2 MiB at 512 × 341) and rounded up.
inline constexpr std::uint64_t kEncoderFixedBytes = std::uint64_t{10} << 20;
inline constexpr std::uint64_t kEncoderColorBytesPerPixel = 60;
inline constexpr std::uint64_t kEncoderAlphaBytesPerPixel = 25;
constexpr std::uint64_t encode_memory_bytes(std::uint64_t width, std::uint64_t height, bool alpha) {
  return kEncoderFixedBytes +
         width * height * (kEncoderColorBytesPerPixel + (alpha ? kEncoderAlphaBytesPerPixel : 0));
}

// What the encoder processes have done since this process started, for tests and diagnostics.
struct EncoderProcessCounts {
  std::uint64_t started = 0;  // encoder processes started
  std::uint64_t stopped = 0;  // killed because their caller's stop was requested
  int running = 0;            // started and not yet reaped
  pid_t last_pid = 0;         // the process id of the latest one (reaped once `running` is 0)
};
EncoderProcessCounts encoder_process_counts();

}  // namespace engine::primitive
