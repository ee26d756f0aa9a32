// Fuzz target: whole incoming message texts through the JSON-RPC dispatch and the method
// handlers (libFuzzer entry point, run with AFL++). A broken rule aborts, which AFL++ counts as
// a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_rpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static engine::server::fuzz::RpcFuzzHarness harness;
  const auto broken =
      harness.exercise(std::string_view(reinterpret_cast<const char*>(data), size));
  if (broken) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
