/*
 * Hands a thumbnail's planes to a separate encoder process and turns the way that process ends
 * into pictures, an error or std::bad_alloc. A call writes the planes to a memory file, runs the
 * process with it as input, then sorts the outcome in order: failed run, stop, oversized output,
 * bad exit status and, last, the reply itself. Calls on different threads share one set of process
 * counts, kept behind a mutex.
 */
#include "primitive/thumbnail_encode.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "lib/base/unique_fd.hpp"
#include "primitive/child_process.hpp"
#include "primitive/thumbnail_encoder_child.hpp"

namespace engine::primitive {
namespace {

struct CountsGuard {
  std::mutex mutex;
  EncoderProcessCounts counts;
};

CountsGuard& counts_guard() {
  static CountsGuard guard;
  return guard;
}

EngineError encoding_failure(std::string text) {
  return EngineError(ThumbnailError(EncodingError{std::move(text)}));
}

}  // namespace

EncoderCommand default_encoder_command() {
  // The running executable itself, through the link that always names it (also after the file
  // has been replaced on disk, as by a package upgrade).
  return {"/proc/self/exe", thumbnail_encoder_arguments()};
}

std::expected<ThumbnailPictures, EngineError> encode_thumbnail_pictures(
    YCbCrPlanes planes, std::stop_token stop, const EncoderCommand& command) {
  if (stop.stop_requested()) return std::unexpected(RuntimeError::cancelled());
  // The alpha use and the reply limit are taken now: planes is emptied before the process runs,
  // and both are needed after that.
  const bool alpha_expected = planes.alpha_used;
  const std::size_t reply_limit = encode_reply_limit(planes.width, planes.height);

  // The request in an anonymous memory file, which becomes the process's standard input.
  UniqueFd request(::memfd_create("engine-thumbnail-planes", MFD_CLOEXEC));
  if (!request) {
    return std::unexpected(encoding_failure(fmt::format(
        "cannot make a memory file for the encoder's planes: {}", std::strerror(errno))));
  }
  if (auto written = write_encode_request(request.get(), planes); !written) {
    return std::unexpected(encoding_failure(
        fmt::format("cannot write the planes for the encoder process: {}", written.error())));
  }
  planes = YCbCrPlanes{};  // in the memory file now
  // The process shares this descriptor's file offset; left where the writing ended, its reads
  // would find no data.
  if (::lseek(request.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(encoding_failure(
        fmt::format("cannot rewind the encoder's planes: {}", std::strerror(errno))));
  }

  CountsGuard& guard = counts_guard();
  {
    // The lock covers the counting alone. Held across the run, it would make other calls wait and
    // deadlock with the pid callback, which takes the same mutex.
    std::lock_guard lock(guard.mutex);
    ++guard.counts.started;
    ++guard.counts.running;
  }
  auto outcome = run_child_process(command.program, command.argv, std::move(request), reply_limit,
                                   stop, [&guard](pid_t pid) {
                                     std::lock_guard lock(guard.mutex);
                                     guard.counts.last_pid = pid;
                                   });
  {
    std::lock_guard lock(guard.mutex);
    --guard.counts.running;
    if (outcome && outcome->stopped) ++guard.counts.stopped;
  }
  if (!outcome) {
    return std::unexpected(
        encoding_failure(fmt::format("the thumbnail encoder process: {}", outcome.error())));
  }
  // Tested before the exit status: a stopped process was killed, and its status would otherwise be
  // reported as an encoder failure.
  if (outcome->stopped) return std::unexpected(RuntimeError::cancelled());
  if (outcome->output_over_limit) {
    return std::unexpected(encoding_failure(fmt::format(
        "the thumbnail encoder process wrote more than the {} bytes a reply can take; it was "
        "killed",
        reply_limit)));
  }
  // The encoder exits with 0 even when it reports an encoding error or a lack of memory, so
  // another status means that there is no reply to parse.
  if (!WIFEXITED(outcome->wait_status) || WEXITSTATUS(outcome->wait_status) != 0) {
    return std::unexpected(encoding_failure(fmt::format(
        "the thumbnail encoder process {}", describe_wait_status(outcome->wait_status))));
  }
  auto reply = parse_encode_reply(outcome->output, alpha_expected);
  if (!reply) {
    return std::unexpected(encoding_failure(fmt::format(
        "the thumbnail encoder process wrote a reply that cannot be read: {}", reply.error())));
  }
  if (auto* error = std::get_if<EncodingError>(&*reply)) {
    return std::unexpected(EngineError(ThumbnailError(std::move(*error))));
  }
  // Thrown rather than returned, so that make_thumbnail handles it in the same catch as a failed
  // allocation of its own.
  if (std::holds_alternative<EncoderOutOfMemory>(*reply)) throw std::bad_alloc();
  return std::move(std::get<ThumbnailPictures>(*reply));
}

// Returns a copy made under the lock. Between the counting of a start and its pid callback,
// last_pid still names an earlier process, or is 0.
EncoderProcessCounts encoder_process_counts() {
  CountsGuard& guard = counts_guard();
  std::lock_guard lock(guard.mutex);
  return guard.counts;
}

}  // namespace engine::primitive
