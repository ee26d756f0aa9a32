/*
 * Fans one stream of swaths out to four head bitmaps, each taking its own bit from the same dot
 * bytes. A caller creates the sink, calls begin_swath before the write_region calls of each swath,
 * and ends with flush, which also completes the frames when there are any.
 */
#include "velmora/bitmap_sink.hpp"

#include <optional>

namespace engine::velmora {

std::expected<BitmapSink, EngineError> BitmapSink::create(const std::filesystem::path& directory,
                                                          std::uint64_t height,
                                                          zorvane::BlockExecutor* executor,
                                                          std::stop_token stop) {
  // Bitmap has no default constructor, so optionals hold the ones made so far until all can be
  // moved into the sink.
  std::array<std::optional<Bitmap>, kInkCount> made;
  for (std::size_t k = 0; k < made.size(); ++k) {
    auto bitmap = Bitmap::create(directory, kHeadNames[k], height, executor, stop);
    if (!bitmap) return std::unexpected(std::move(bitmap.error()));
    made[k].emplace(std::move(*bitmap));
  }
  return BitmapSink(
      {std::move(*made[0]), std::move(*made[1]), std::move(*made[2]), std::move(*made[3])});
}

std::expected<void, EngineError> BitmapSink::begin_swath() {
  for (auto& bitmap : bitmaps_) {
    if (auto written = bitmap.write_header(); !written) return written;
  }
  return {};
}

std::expected<void, EngineError> BitmapSink::write_region(const Region& region) {
  // k picks both the bitmap and the bit: a dot byte of 5 has bits 0 and 2 set, so it marks a pixel
  // in H1 and H0.
  for (unsigned k = 0; k < bitmaps_.size(); ++k) {
    if (auto written = bitmaps_[k].write_rows(region.dots, k); !written) return written;
  }
  return {};
}

std::expected<void, EngineError> BitmapSink::flush() {
  // An error ends neither loop, so the remaining bitmaps still get their bytes out and their
  // frames completed.
  std::expected<void, EngineError> first{};
  for (auto& bitmap : bitmaps_) {
    auto flushed = bitmap.flush();
    if (!flushed && first) first = std::move(flushed);
  }
  for (auto& bitmap : bitmaps_) {
    auto finished = bitmap.finish_frame();
    if (!finished && first) first = std::move(finished);
  }
  return first;
}

}  // namespace engine::velmora
