// Helpers shared by the pipeline tests: a scratch directory (the shared TempDir), whole-file reads,
// the process's thread count and a deadline that turns a hang into a failure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"
#include "lib/base/messages.hpp"

namespace engine::velmora::testing {

using ScratchDir = engine::test::TempDir;

// A print request to `output_path` at `dpi` across and along, with full intensities, no offsets
// and hcalibration 1.
inline ProcessImage print_request(std::string output_path, std::int32_t dpi, std::int32_t passes) {
  ProcessImage request;
  request.output_path = std::move(output_path);
  request.parameters.intensities = {100, 100, 100, 100};
  request.parameters.general.hcalibration = 1.0;
  request.parameters.general.dpi = dpi;
  request.parameters.general.vdpi = dpi;
  request.parameters.general.passes = passes;
  return request;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Threads of this process, from /proc.
inline std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Waits until the thread count drops to `expected` (threads that were joined may take a moment
// to leave /proc), for at most a few seconds; returns the last count seen.
inline std::size_t settle_thread_count(std::size_t expected) {
  std::size_t count = thread_count();
  for (int i = 0; i < 200 && count > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = thread_count();
  }
  return count;
}

// Runs `body` on another thread; if it has not finished within `limit` the test binary ends
// with a failure message, since a hung pool cannot be recovered.
template <class Body>
void run_with_deadline(Body body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto done = std::async(std::launch::async, std::move(body));
  if (done.wait_for(limit) == std::future_status::timeout) {
    std::fprintf(stderr, "FATAL: %s hung for %lld s\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  done.get();
}

}  // namespace engine::velmora::testing
