// Fuzz target: the raw bytes of a connection's first request through the request parser, the
// plain-HTTP answers, the Host and Origin checks and the WebSocket handshake, as the server
// runs them (libFuzzer entry point, run with AFL++). A broken rule aborts, which AFL++ counts
// as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static engine::server::fuzz::HttpFuzzHarness harness;
  const auto result = harness.exercise(std::string_view(reinterpret_cast<const char*>(data), size));
  if (result.broken) {
    std::fprintf(stderr, "%s\n", result.broken->c_str());
    std::abort();
  }
  return 0;
}
