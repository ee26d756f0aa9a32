// BitmapSink: the four head bitmaps of a job in head order H1, H2, H0, H3; bitmap k in this
// order receives bit k of every dot byte (cyan → H1, magenta → H2, yellow → H0, black → H3).
//
// Not thread-safe: the pool's bitmap writer thread owns it for the whole job and is its only
// user. Dropping it flushes and closes the four files, ignoring errors.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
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
  // With `stream_frames` each file is also compressed into its container frame while it is
  // written (Bitmap::frame_path); flush() then completes the frames.
  static std::expected<BitmapSink, EngineError> create(const std::filesystem::path& directory,
                                                       std::uint64_t height,
                                                       bool stream_frames = false);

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
