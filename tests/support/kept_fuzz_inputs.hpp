// Reads the expected.txt beside inputs kept from fuzzing: one line per input, its file name, a
// tab and the outcome that replaying it must give; empty lines and lines starting with '#' are
// skipped. Test code only; a malformed line fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace engine::test {

// (file name, expected outcome) of every line of `expected_txt`, in file order.
inline std::vector<std::pair<std::string, std::string>> kept_fuzz_inputs(
    const std::string& expected_txt) {
  std::vector<std::pair<std::string, std::string>> inputs;
  std::ifstream expected(expected_txt);
  EXPECT_TRUE(expected.good()) << expected_txt;
  for (std::string line; std::getline(expected, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    if (tab == std::string::npos) continue;
    inputs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  EXPECT_FALSE(inputs.empty()) << expected_txt;
  return inputs;
}

}  // namespace engine::test
