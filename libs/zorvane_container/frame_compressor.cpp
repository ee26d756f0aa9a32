/*
 * Turns bytes that arrive in any sizes into one LZ4 frame on disk. Input collects in a fixed piece
 * buffer, each full piece goes through LZ4 into an output buffer, and that buffer is written out
 * when it might not hold another call's result. The frame header enters the output buffer at
 * creation; finishing compresses the leftover piece, ends the frame, flushes and closes the file.
 */
#include "zorvane_container/frame_compressor.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/base/unique_fd.hpp"
#include "zorvane_container/file_io.hpp"
#include "zorvane_container/lz4_frame.hpp"

namespace zorvane {
namespace {

using engine::RuntimeError;

}  // namespace

struct FrameCompressor::State {
  engine::UniqueFd file;
  lz4_frame::Context context;
  LZ4F_preferences_t preferences = lz4_frame::preferences();
  std::size_t bound = 0;  // the most one compressor call produces
  std::vector<std::byte> piece;
  std::size_t piece_used = 0;
  std::vector<std::byte> output;
  std::size_t output_used = 0;
  // Counts bytes as they are produced, header included, so it matches the file's size only after
  // the last flush.
  std::uint64_t length = 0;

  std::expected<void, RuntimeError> flush_output() {
    auto written = write_all(file.get(), std::span(output).first(output_used));
    output_used = 0;
    return written;
  }

  // Room for one compressor call's output.
  std::expected<void, RuntimeError> make_room() {
    // The buffer is kOutputFlushSize plus bound long, so this flushes once output_used passes
    // kOutputFlushSize.
    if (output.size() - output_used < bound) return flush_output();
    return {};
  }

  // LZ4F calls return either a byte count or an error code in the same size_t, so the check must
  // come before the additions.
  std::expected<void, RuntimeError> produced(std::size_t size) {
    if (LZ4F_isError(size)) return lz4_frame::error(size);
    output_used += size;
    length += size;
    return {};
  }
};

FrameCompressor::FrameCompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr must be able to delete it.
FrameCompressor::FrameCompressor(FrameCompressor&&) noexcept = default;
FrameCompressor& FrameCompressor::operator=(FrameCompressor&&) noexcept = default;
FrameCompressor::~FrameCompressor() = default;

std::expected<FrameCompressor, RuntimeError> FrameCompressor::create(
    const std::filesystem::path& frame_path) {
  auto state = std::make_unique<State>();
  state->file.reset(::open(frame_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!state->file) return os_error(errno);
  auto context = lz4_frame::create_context();
  if (!context) return std::unexpected(context.error());
  state->context = std::move(*context);
  state->bound = LZ4F_compressBound(lz4_frame::kBlockInput, &state->preferences);
  state->piece.resize(lz4_frame::kPieceSize);
  state->output.resize(kOutputFlushSize + state->bound);
  std::byte* out = state->output.data();
  if (auto begun = state->produced(
          LZ4F_compressBegin(state->context.get(), out, state->output.size(), &state->preferences));
      !begun) {
    return std::unexpected(begun.error());
  }
  return FrameCompressor(std::move(state));
}

std::expected<void, RuntimeError> FrameCompressor::compress_piece() {
  State& s = *state_;
  if (auto room = s.make_room(); !room) return room;
  if (auto done = s.produced(LZ4F_compressUpdate(s.context.get(), s.output.data() + s.output_used,
                                                 s.output.size() - s.output_used, s.piece.data(),
                                                 s.piece_used, nullptr));
      !done) {
    return done;
  }
  s.piece_used = 0;
  return {};
}

std::expected<void, RuntimeError> FrameCompressor::update(std::span<const std::byte> bytes) {
  State& s = *state_;
  while (!bytes.empty()) {
    // With 8000 bytes held and 500 arriving, take is 192; the full piece is compressed and the
    // other 308 start the next one.
    const std::size_t take = std::min(bytes.size(), s.piece.size() - s.piece_used);
    std::copy_n(bytes.data(), take, s.piece.data() + s.piece_used);
    s.piece_used += take;
    bytes = bytes.subspan(take);
    if (s.piece_used == s.piece.size()) {
      if (auto compressed = compress_piece(); !compressed) return compressed;
    }
  }
  return {};
}

std::expected<std::uint64_t, RuntimeError> FrameCompressor::finish() {
  State& s = *state_;
  // Nothing is left over when the entry is empty or a multiple of 8192 bytes long.
  if (s.piece_used > 0) {
    if (auto compressed = compress_piece(); !compressed) return std::unexpected(compressed.error());
  }
  if (auto room = s.make_room(); !room) return std::unexpected(room.error());
  if (auto ended = s.produced(LZ4F_compressEnd(s.context.get(), s.output.data() + s.output_used,
                                               s.output.size() - s.output_used, nullptr));
      !ended) {
    return std::unexpected(ended.error());
  }
  if (auto flushed = s.flush_output(); !flushed) return std::unexpected(flushed.error());
  // Closing can report a write error that the writes did not, so the length is returned only once
  // it succeeds.
  if (s.file.close() != 0) return os_error(errno);
  return s.length;
}

}  // namespace zorvane
