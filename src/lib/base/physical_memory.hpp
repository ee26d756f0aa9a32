// physical_memory_bytes: how much physical memory this machine has, from which the daemon's
// memory budget is taken when nothing else sets it.
//
// A query of the system; safe from any thread.
#pragma once

#include <cstdint>

namespace engine {

// The machine's physical memory in bytes, or 0 when the system does not say. Every caller reads
// 0 as "no bound": a machine that cannot tell its memory is not refused work for it.
std::uint64_t physical_memory_bytes();

}  // namespace engine
