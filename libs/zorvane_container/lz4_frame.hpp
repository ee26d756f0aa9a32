// The LZ4 frame settings of every container entry, and the small pieces that the container
// writer and FrameCompressor share so that both make the same frame from the same bytes: the
// preferences, the piece size the bytes reach the compressor in, and the context handle.
//
// Plain functions and constants; any thread may use them.
#pragma once

#include <lz4frame.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "lib/base/error.hpp"

namespace zorvane::lz4_frame {

// Entry bytes go to the compressor in pieces of this size, counted from the start of the entry,
// whatever size the reads or writes have, so that a frame depends only on the entry's bytes.
inline constexpr std::size_t kPieceSize = 8192;
// The largest block input (64 KB blocks), for sizing output buffers.
inline constexpr std::size_t kBlockInput = 65536;
// LZ4 cannot shrink input by more than this: each further byte of a match's length costs one
// byte of output per 255 bytes of input.
inline constexpr std::uint64_t kBestRatio = 255;

// 64 KB linked blocks, content checksum on, block checksums off, no content size, no
// dictionary, level 8, no auto-flush, no favouring of decompression speed.
inline LZ4F_preferences_t preferences() {
  LZ4F_preferences_t preferences{};
  preferences.frameInfo.blockSizeID = LZ4F_max64KB;
  preferences.frameInfo.blockMode = LZ4F_blockLinked;
  preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  preferences.frameInfo.frameType = LZ4F_frame;
  preferences.frameInfo.contentSize = 0;
  preferences.frameInfo.dictID = 0;
  preferences.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  preferences.compressionLevel = 8;
  preferences.autoFlush = 0;
  preferences.favorDecSpeed = 0;
  return preferences;
}

struct ContextDeleter {
  void operator()(LZ4F_cctx* context) const { LZ4F_freeCompressionContext(context); }
};
using Context = std::unique_ptr<LZ4F_cctx, ContextDeleter>;

// The IoError carrying LZ4's name for the error `code`.
inline std::unexpected<engine::RuntimeError> error(std::size_t code) {
  return std::unexpected(engine::RuntimeError::io_error(LZ4F_getErrorName(code)));
}

inline std::expected<Context, engine::RuntimeError> create_context() {
  LZ4F_cctx* raw = nullptr;
  if (const std::size_t code = LZ4F_createCompressionContext(&raw, LZ4F_VERSION);
      LZ4F_isError(code)) {
    return error(code);
  }
  return Context(raw);
}

}  // namespace zorvane::lz4_frame
