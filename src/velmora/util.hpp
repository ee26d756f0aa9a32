// Small helpers of the pipeline: the per-thread random generator seeded by the operating system,
// unbiased byte draws from a generator, and the count of logical processors.
//
// thread_rng() hands each calling thread its own generator, so it needs no lock; the other
// functions touch only what they are given and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

namespace engine::velmora {

using Rng = std::mt19937_64;

// The calling thread's generator, seeded once from the operating system's random source.
Rng& thread_rng();

// Fills `out` with independent values drawn uniformly from 0 to bound − 1 (bound 1 to 256), by
// rejection, so there is no modulo bias.
void fill_uniform_bytes(Rng& rng, std::span<std::uint8_t> out, unsigned bound);

// The number of logical processors the operating system reports now; at least 1.
std::size_t logical_processors();

}  // namespace engine::velmora
