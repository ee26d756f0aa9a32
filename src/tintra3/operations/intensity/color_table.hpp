// ColorTable: a memo of the print transform for RGB inputs, one entry for each of the 2^24
// colours, filled as colours are met. An entry holds the C, M, Y, K bytes that the transform
// gives the colour (ink k in byte k), stored inverted so that an entry of 0 is one not filled
// yet: a lookup is one load. The one value that cannot be stored so, full ink on all four
// (0xFFFFFFFF), is not remembered; a colour that converts to it is converted each time it is met.
//
// The 64 MiB of entries are mapped at construction and, being zero-filled on demand by the
// operating system, only taken as entries are touched; the mapping asks for large pages, since
// lookups jump across the whole table and small pages would each cost a TLB miss. Entries are
// read and written through atomics (each is one 32-bit store of its final value), so any number
// of threads look up and fill the table at once; two threads that fill the same colour store the
// same bytes.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

namespace engine::tintra3 {

class ColorTable {
 public:
  static constexpr std::size_t kEntries = std::size_t{1} << 24;
  static constexpr std::size_t kBytes = kEntries * sizeof(std::uint32_t);
  // A table with every entry touched.
  static constexpr std::size_t kMaxBytes = kBytes;
  // An entry not filled, inverted as lookups read entries: so also the one C, M, Y, K value
  // (full ink on all four) that the table cannot hold.
  static constexpr std::uint32_t kNotFilled = 0xFFFFFFFFu;
  // The large page size the mapping is aligned to and asks for.
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;

  ColorTable() : mapping_(map_entries()), entries_(aligned(mapping_.get())) {}

  static std::uint32_t key(const std::uint8_t* rgb) {
    return static_cast<std::uint32_t>(rgb[0]) << 16 | static_cast<std::uint32_t>(rgb[1]) << 8 |
           rgb[2];
  }

  // The stored C, M, Y, K of colour `key`, if it has been filled.
  bool find(std::uint32_t key, std::uint32_t& cmyk) const {
    const std::uint32_t stored = std::atomic_ref(entries_[key]).load(std::memory_order_relaxed);
    cmyk = ~stored;
    return stored != 0;
  }

  // The entries as stored (inverted C, M, Y, K; 0 where not filled), for asking the processor
  // to fetch an entry ahead of its lookup. Other threads may fill entries meanwhile.
  const std::uint32_t* stored_entries() const { return entries_; }

  // How many colours are filled (a colour that two threads filled at once may count twice).
  std::size_t filled_count() const { return filled_.load(std::memory_order_relaxed); }

  // About how much memory a table with `colours` filled entries holds at most: every large page
  // of entries that one of them touched.
  static std::size_t resident_bytes(std::size_t colours) {
    return std::min(colours, kBytes / kLargePage) * kLargePage;
  }

  // Stores the C, M, Y, K of each colour keys[i] as cmyk[i] where it is not filled yet, and
  // counts the colours it filled. A load and a plain store each, and one count for them all:
  // locked instructions would keep a thread's stores to cold entries from overlapping and make
  // the threads fight over the count. Two threads that fill the same colour at the same moment
  // store the same bytes; both may count it, so the count is a little high at worst.
  void fill(const std::uint32_t* keys, const std::uint32_t* cmyk, std::size_t count) const {
    std::size_t filled = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (cmyk[i] == kNotFilled) continue;
      std::atomic_ref entry(entries_[keys[i]]);
      if (entry.load(std::memory_order_relaxed) != 0) continue;
      entry.store(~cmyk[i], std::memory_order_relaxed);
      ++filled;
    }
    if (filled != 0) filled_.fetch_add(filled, std::memory_order_relaxed);
  }
  void fill(std::uint32_t key, std::uint32_t cmyk) const { fill(&key, &cmyk, 1); }

 private:
  struct Unmap {
    std::size_t length;
    void operator()(void* at) const { ::munmap(at, length); }
  };
  using Mapping = std::unique_ptr<void, Unmap>;

  // kBytes of zeros and a large page more, so that they can start on a large page, with large
  // pages asked for (a hint: without them the table works the same on small pages).
  static Mapping map_entries() {
    const std::size_t length = kBytes + kLargePage;
    void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    Mapping mapping(at, Unmap{length});
    ::madvise(aligned(at), kBytes, MADV_HUGEPAGE);
    return mapping;
  }

  // The first large-page boundary in the mapping at `at`.
  static std::uint32_t* aligned(void* at) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    return reinterpret_cast<std::uint32_t*>((address + kLargePage - 1) & ~(kLargePage - 1));
  }

  Mapping mapping_;
  std::uint32_t* entries_;
  // On a cache line of its own: every lookup reads entries_, and a count next to it that another
  // thread has just written would make that read a miss.
  alignas(64) mutable std::atomic<std::size_t> filled_{0};
};

}  // namespace engine::tintra3
