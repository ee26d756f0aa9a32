#include "primitive/thumbnail_encoder_child.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <new>
#include <string_view>
#include <thread>

#include "primitive/av1_encoder.hpp"
#include "primitive/encoder_wire.hpp"

namespace engine::primitive {
namespace {

// The exit status of an encoder process that could not write its reply, or was started by
// something other than its parent.
constexpr int kFailed = 1;

// The colour picture here and the alpha picture, when there is one, at the same time on a second
// thread, whose result is waited for before this returns.
EncoderReply encode_pictures(const YCbCrPlanes& planes) {
  std::future<std::expected<Av1Image, EncodingError>> alpha_future;
  if (planes.alpha_used) {
    alpha_future = std::async(std::launch::async, [&planes] { return encode_alpha_av1(planes); });
  }
  std::optional<std::expected<Av1Image, EncodingError>> color;
  std::exception_ptr color_exception;
  try {
    color = encode_color_av1(planes);
  } catch (...) {
    color_exception = std::current_exception();
  }
  // Waited for whatever happened to the colour picture: the planes outlive the alpha thread.
  std::optional<std::expected<Av1Image, EncodingError>> alpha;
  if (alpha_future.valid()) alpha = alpha_future.get();
  if (color_exception) std::rethrow_exception(color_exception);
  if (!*color) return std::move(color->error());
  ThumbnailPictures pictures{std::move(**color), std::nullopt};
  if (alpha) {
    if (!*alpha) return std::move(alpha->error());
    pictures.alpha = std::move(**alpha);
  }
  return pictures;
}

EncoderReply encode_request() {
  try {
    auto planes = read_encode_request(STDIN_FILENO);
    ::close(STDIN_FILENO);  // the request's memory goes as soon as the daemon's copy has gone
    if (!planes) {
      return EncodingError{"the encoder process could not read its planes: " + planes.error()};
    }
    return encode_pictures(*planes);
  } catch (const std::bad_alloc&) {
    return EncoderOutOfMemory{};
  } catch (const std::exception& e) {
    return EncodingError{fmt::format("the encoder process failed: {}", e.what())};
  }
}

}  // namespace

std::vector<std::string> thumbnail_encoder_arguments() {
  return {"engine-thumbnail-encoder", kThumbnailEncoderArgument, std::to_string(::getpid())};
}

std::optional<int> run_thumbnail_encoder_if_asked(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != kThumbnailEncoderArgument) return std::nullopt;
  // Ends with the thread that started it. Should that already have happened, the process now
  // has another parent: it has no one to encode for.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string_view parent(argv[2]);
  pid_t expected = 0;
  if (std::from_chars(parent.data(), parent.data() + parent.size(), expected).ec != std::errc{} ||
      ::getppid() != expected) {
    std::fprintf(stderr, "%s: not started by process %s\n", kThumbnailEncoderArgument, argv[2]);
    return kFailed;
  }
  ::prctl(PR_SET_NAME, "engine-encoder");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_IGN);

  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    bytes = encode_reply_bytes(encode_request());
  } catch (const std::bad_alloc&) {
    bytes = encode_reply_bytes(EncoderOutOfMemory{});
  }
  if (auto written = write_all(STDOUT_FILENO, *bytes); !written) return kFailed;
  return 0;
}

}  // namespace engine::primitive
