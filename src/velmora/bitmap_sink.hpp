// BitmapSink: the four head bitmaps of a job in head order H1, H2, H0, H3; bitmap k in this
// order receives bit k of every dot byte (cyan → H1, magenta → H2, yellow → H0, black → H3).
//
// Not thread-safe: the region writer's thread owns it for the whole job and is its only
// user. Dropping it flushes and closes the four files, ignoring errors (unfinished frames are
// abandoned).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/print_constants.hpp"
#include "velmora/bitmap.hpp"
#include "velmora/region.hpp"

namespace engine::velmora {

class BitmapSink {
 public:
  static constexpr std::array<std::string_view, kInkCount> kHeadNames = {"H1", "H2", "H0", "H3"};

  // Creates H1.bmp, H2.bmp, H0.bmp and H3.bmp in `directory`, in that order, for swath images
  // of `height` rows. Stops at the first failure (files already created stay).
  // With an `executor` the four files are not written: their bytes go straight into their
  // container frames (Bitmap::frame_path), compressed block by block on `executor` and stopping
  // at the next block once `stop` is requested; flush() then completes the frames.
  static std::expected<BitmapSink, EngineError> create(const std::filesystem::path& directory,
                                                       std::uint64_t height,
                                                       zorvane::BlockExecutor* executor = nullptr,
                                                       std::stop_token stop = {});

  // Writes the header of the next swath image to every bitmap, in head order.
  std::expected<void, EngineError> begin_swath();
  // Appends the region's rows, first to last, to each bitmap in head order; stops at the first
  // write error.
  std::expected<void, EngineError> write_region(const Region& region);
  // Flushes every bitmap in head order, then completes their streamed frames; returns the first
  // error.
  std::expected<void, EngineError> flush();

 private:
  explicit BitmapSink(std::array<Bitmap, kInkCount> bitmaps) : bitmaps_(std::move(bitmaps)) {}
  std::array<Bitmap, kInkCount> bitmaps_;
};

}  // namespace engine::velmora
