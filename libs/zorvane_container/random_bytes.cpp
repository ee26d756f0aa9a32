#include "zorvane_container/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

namespace zorvane {

namespace {

// Used only where getrandom is missing (kernels before 3.17): a generator per thread, seeded
// once from std::random_device, or from the clock where even that has no source.
std::mt19937_64& fallback_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed;
    try {
      std::random_device device;
      seed = (std::uint64_t{device()} << 32) ^ device();
    } catch (...) {
      seed = static_cast<std::uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
    }
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace

void fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  for (; done < out.size(); ++done) {
    out[done] = static_cast<std::byte>(fallback_generator()() & 0xff);
  }
}

}  // namespace zorvane
