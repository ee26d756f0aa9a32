// Bitmap: one head's output file, a sequence of 1-bit BMP images of 512 × height pixels, one
// per swath.
//
// Each image is a 62-byte header (BITMAPFILEHEADER, 40-byte BITMAPINFOHEADER, a two-entry
// palette: white, black) followed by `height` rows of 64 bytes, written top row first. Pixel x
// is bit x mod 8 of row byte x / 8 (least significant bit first) and is nozzle x of the head;
// only nozzles 0 to 127 exist, so row bytes 16 to 63 are always zero. Bytes go out either
// through an 8192-byte buffered writer into the head file, or, on the fast path, straight into
// the file's container frame (no head file is written): a ParallelFrameCompressor whose blocks
// are compressed on a BlockExecutor. Not thread-safe: the bitmap writer thread is its only user
// while a job runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "velmora/buffered_file_writer.hpp"
#include "velmora/multi_buffer.hpp"
#include "zorvane_container/block_executor.hpp"
#include "zorvane_container/parallel_frame_compressor.hpp"

namespace engine::velmora {

class Bitmap {
 public:
  static constexpr std::uint32_t kWidth = 512;
  static constexpr std::size_t kRowStride = kWidth / 8;  // 64 bytes
  static constexpr std::size_t kHeaderSize = 62;
  // The tallest image accepted: its sizes (62 + 64 × height) stay within the 32-bit fields of
  // the header, which a taller image would wrap.
  static constexpr std::uint64_t kMaxHeight = 67'108'862;
  static_assert(kHeaderSize + kRowStride * kMaxHeight <= 0xFFFFFFFFull);

  // Creates (or truncates) `directory`/`head_name`.bmp for images of `height` rows. Fails with
  // an IoError carrying the operating system's text, or with InvalidParameters for a height
  // above kMaxHeight.
  // With an `executor` no head file is made: the bytes are compressed, as they are written,
  // into the file's container frame at frame_path(directory, head_name), its blocks on
  // `executor`, stopping at the next block once `stop` is requested.
  static std::expected<Bitmap, EngineError> create(const std::filesystem::path& directory,
                                                   std::string_view head_name, std::uint64_t height,
                                                   zorvane::BlockExecutor* executor = nullptr,
                                                   std::stop_token stop = {});

  // Where a streamed frame of head `head_name` goes: `directory`/`head_name`.bmp.lz4.
  static std::filesystem::path frame_path(const std::filesystem::path& directory,
                                          std::string_view head_name);

  // The 62 header bytes of one image of `height` rows (at most kMaxHeight).
  static std::array<std::uint8_t, kHeaderSize> header(std::uint64_t height);

  std::uint64_t height() const { return height_; }

  // Starts the next swath image.
  std::expected<void, EngineError> write_header();
  // Appends one pixel row for each row y of `dots` (at most 128 wide), in one write: pixel x of
  // row y is bit `bit` of dots.get(x, y).
  std::expected<void, EngineError> write_rows(const MultiBuffer<std::uint8_t>& dots, unsigned bit);
  // Writes the head file's buffered bytes, if there is a head file.
  std::expected<void, EngineError> flush();
  // Completes the frame, if there is one (after the last row).
  std::expected<void, EngineError> finish_frame();

 private:
  Bitmap(std::optional<BufferedFileWriter> writer, std::uint64_t height,
         std::unique_ptr<zorvane::ParallelFrameCompressor> frame)
      : writer_(std::move(writer)), height_(height), frame_(std::move(frame)) {}
  std::expected<void, EngineError> write(std::span<const std::uint8_t> bytes);

  std::optional<BufferedFileWriter> writer_;
  std::uint64_t height_;
  std::unique_ptr<zorvane::ParallelFrameCompressor> frame_;
  // The pixel rows of one write_rows call, kRowStride bytes each; bytes 16 to 63 of every row
  // stay 0. Grows to the tallest call's size, then is reused.
  std::vector<std::uint8_t> rows_;
};

}  // namespace engine::velmora
