/*
 * Seeds the random generator, one per thread on first use, and turns a caught exception into text.
 */
#include "velmora/util.hpp"

#include <iterator>
#include <random>

namespace engine::velmora {

Rng::Rng(std::uint64_t seed) {
  for (std::uint64_t i = 0; i < std::size(state_); ++i) state_[i] = splitmix64(seed, i);
}

Rng& thread_rng() {
  thread_local Rng rng = [] {
    std::random_device device;  // the operating system's random source
    // The cast widens the first draw before the shift, since device() returns an unsigned int.
    return Rng(static_cast<std::uint64_t>(device()) << 32 | device());
  }();
  return rng;
}

std::string describe_exception(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace engine::velmora
