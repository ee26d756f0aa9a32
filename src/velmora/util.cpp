#include "velmora/util.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <thread>

namespace engine::velmora {

Rng::Rng(std::uint64_t seed) {
  for (std::uint64_t i = 0; i < std::size(state_); ++i) state_[i] = splitmix64(seed, i);
}

Rng& thread_rng() {
  thread_local Rng rng = [] {
    std::random_device device;  // the operating system's random source
    return Rng(static_cast<std::uint64_t>(device()) << 32 | device());
  }();
  return rng;
}

void fill_uniform_bytes(Rng& rng, std::span<std::uint8_t> out, unsigned bound) {
  bound = std::clamp(bound, 1u, 256u);
  if (bound == 1) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return;
  }
  // Bytes at or above `limit` would favour the small values; they are drawn again.
  const unsigned limit = 256 - 256 % bound;
  const bool power_of_two = (bound & (bound - 1)) == 0;
  std::size_t i = 0;
  if (power_of_two) {
    // Every byte is accepted: take eight at a time from each 64-bit draw.
    const std::uint64_t mask = 0x0101010101010101ull * (bound - 1);
    for (; i + 8 <= out.size(); i += 8) {
      const std::uint64_t word = rng() & mask;
      std::memcpy(out.data() + i, &word, 8);
    }
  }
  while (i < out.size()) {
    std::uint64_t word = rng();
    for (int b = 0; b < 8 && i < out.size(); ++b, word >>= 8) {
      const unsigned byte = static_cast<unsigned>(word & 0xff);
      if (byte < limit) out[i++] = static_cast<std::uint8_t>(byte % bound);
    }
  }
}

std::size_t logical_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace engine::velmora
