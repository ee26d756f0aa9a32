// Fuzz target: the container inspector's reader, verify and preview over arbitrary bytes
// (libFuzzer entry point, run with AFL++).
#include <cstddef>
#include <cstdint>

#include "fuzz_container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zvcontainer::fuzz::exercise_container(data, size);
  return 0;
}
