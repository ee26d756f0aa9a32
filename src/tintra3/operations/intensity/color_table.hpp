// ColorTable: a memo of the print transform for RGB inputs, one entry for each of the 2^24
// colours, filled as colours are met. An entry holds the C, M, Y, K bytes that the transform
// gives the colour, ink k in byte k; a bit per entry says whether it is filled.
//
// The memory (64 MiB of entries and 2 MiB of bits) is reserved at construction but, being
// zero-filled on demand by the operating system, is only taken as entries are touched. Entries
// and bits are read and written through atomics (an entry is stored before its bit is set with
// release order, and read after its bit with acquire order), so any number of threads look up
// and fill the table at once; two threads that fill the same colour store the same bytes.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace engine::tintra3 {

class ColorTable {
 public:
  static constexpr std::size_t kEntries = std::size_t{1} << 24;
  // A table with every entry touched: the values and the filled bits.
  static constexpr std::size_t kMaxBytes = kEntries * sizeof(std::uint32_t) + kEntries / 8;

  ColorTable()
      : values_(static_cast<std::uint32_t*>(std::calloc(kEntries, sizeof(std::uint32_t)))),
        filled_(static_cast<std::uint64_t*>(std::calloc(kEntries / 64, sizeof(std::uint64_t)))) {
    if (!values_ || !filled_) throw std::bad_alloc();
  }

  static std::uint32_t key(const std::uint8_t* rgb) {
    return static_cast<std::uint32_t>(rgb[0]) << 16 | static_cast<std::uint32_t>(rgb[1]) << 8 |
           rgb[2];
  }

  // The stored C, M, Y, K of colour `key`, if it has been filled.
  bool find(std::uint32_t key, std::uint32_t& cmyk) const {
    const std::uint64_t word = std::atomic_ref(filled_[key >> 6]).load(std::memory_order_acquire);
    if (!((word >> (key & 63)) & 1)) return false;
    cmyk = std::atomic_ref(values_[key]).load(std::memory_order_relaxed);
    return true;
  }

  // How many colours are filled (a count over the bits; for the log, not for hot paths).
  std::size_t filled_count() const {
    std::size_t count = 0;
    for (std::size_t word = 0; word < kEntries / 64; ++word) {
      count += static_cast<std::size_t>(
          std::popcount(std::atomic_ref(filled_[word]).load(std::memory_order_relaxed)));
    }
    return count;
  }

  // About how much memory a table with `colours` filled entries holds at most: every 4 KiB page
  // of entries that one of them touched, and the bits.
  static std::size_t resident_bytes(std::size_t colours) {
    constexpr std::size_t kPage = 4096;
    const std::size_t pages = std::min(colours, kEntries * sizeof(std::uint32_t) / kPage);
    return pages * kPage + kEntries / 8;
  }

  void fill(std::uint32_t key, std::uint32_t cmyk) const {
    std::atomic_ref(values_[key]).store(cmyk, std::memory_order_relaxed);
    std::atomic_ref(filled_[key >> 6])
        .fetch_or(std::uint64_t{1} << (key & 63), std::memory_order_release);
  }

 private:
  struct Free {
    void operator()(void* memory) const { std::free(memory); }
  };
  std::unique_ptr<std::uint32_t[], Free> values_;
  std::unique_ptr<std::uint64_t[], Free> filled_;
};

}  // namespace engine::tintra3
