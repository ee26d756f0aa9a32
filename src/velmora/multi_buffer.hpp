// MultiBuffer<T>: a two-dimensional buffer of `width` × `height` elements, row after row, all
// zero when created. Element (x, y) is at y × width + x.
//
// A plain value owned by one thread at a time (a region moves from the manager to a worker to
// the bitmap writer); it has no locking of its own. Reading or writing outside the buffer is a
// programming fault and aborts the process.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace engine::velmora {

template <class T>
class MultiBuffer {
 public:
  MultiBuffer() = default;
  MultiBuffer(std::size_t width, std::size_t height)
      : width_(width), height_(height), data_(width * height, T{}) {}

  // Makes it `width` × `height` elements, all zero, in the storage it already has when that is
  // large enough (no allocation then).
  void reset(std::size_t width, std::size_t height) {
    width_ = width;
    height_ = height;
    data_.assign(width * height, T{});
  }

  // Makes it `width` × `height` elements in the storage it already has when that is large
  // enough, leaving there what it holds (elements beyond the old size are zero): for a buffer
  // whose every element is written before it is read.
  void reshape(std::size_t width, std::size_t height) {
    width_ = width;
    height_ = height;
    data_.resize(width * height);
  }

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

  const T& get(std::size_t x, std::size_t y) const { return data_[index(x, y)]; }
  void set(std::size_t x, std::size_t y, const T& value) { data_[index(x, y)] = value; }

  // The `width` elements of row y.
  std::span<const T> row(std::size_t y) const { return {data_.data() + index(0, y), width_}; }
  std::span<T> row(std::size_t y) { return {data_.data() + index(0, y), width_}; }

  std::span<const T> data() const { return data_; }
  std::span<T> data() { return data_; }

 private:
  std::size_t index(std::size_t x, std::size_t y) const {
    if (x >= width_ || y >= height_) {
      std::fprintf(stderr, "MultiBuffer: (%zu, %zu) outside %zu x %zu\n", x, y, width_, height_);
      std::abort();
    }
    return y * width_ + x;
  }

  std::size_t width_ = 0;
  std::size_t height_ = 0;
  std::vector<T> data_;
};

}  // namespace engine::velmora
