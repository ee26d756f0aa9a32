// Fuzz target: PngLoader over arbitrary bytes (libFuzzer entry point, run with AFL++).
#include <cstddef>
#include <cstdint>

#include "fuzz_loaders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)engine::primitive::fuzz::exercise_loader(engine::primitive::fuzz::Format::Png, data, size);
  return 0;
}
