// Random bytes from the operating system, for identifiers and temporary names.
//
// Callable from any thread.
#pragma once

#include <cstddef>
#include <span>

namespace zorvane {

// Fills `out` with random bytes from the operating system's generator.
void fill_random(std::span<std::byte> out);

}  // namespace zorvane
