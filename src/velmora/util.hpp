// Small helpers of the pipeline: the splitmix64 mixing function, the per-thread random generator
// seeded by the operating system, and the text of an exception that ended a piece of work.
//
// thread_rng() hands each calling thread its own generator, so it needs no lock; the other
// functions touch only what they are given and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace engine::velmora {

// splitmix64: output `index` (0, 1, ...) of the stream seeded by `seed`, the seed advanced
// index + 1 times by the golden-ratio step and mixed. Any output can be computed on its own,
// which is what lets the pass table hash a cell without walking the stream to it.
constexpr std::uint64_t splitmix64(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t z = seed + (index + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**: a small, fast generator of 64-bit words with a period of 2^256 − 1, meeting
// the standard's UniformRandomBitGenerator requirements. Its state is expanded from one 64-bit
// seed by splitmix64: word i is output i of the seed's stream.
class Rng {
 public:
  using result_type = std::uint64_t;
  explicit Rng(std::uint64_t seed);
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

// The calling thread's generator, seeded once from the operating system's random source.
Rng& thread_rng();

// What `exception` says: its what() text, or "unknown exception" for anything not derived from
// std::exception.
std::string describe_exception(std::exception_ptr exception);

}  // namespace engine::velmora
