// Reads tests/data/colour/pillow_reference.txt: pixels that Pillow's ImageCms converted with the
// stored profiles, perceptual intent and the no-cache flag (see make_pillow_reference.py there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "test_paths.hpp"

namespace engine::test {

struct ColourReference {
  std::vector<std::uint8_t> source;
  std::vector<std::uint8_t> expected;
};

// Case name ("stored-rgb", "thumb-cmyk", ...) -> its pixels in file order.
inline std::map<std::string, std::vector<ColourReference>> read_pillow_reference() {
  std::ifstream in(std::filesystem::path(ENGINE_TEST_DATA_DIR) / "colour" / "pillow_reference.txt");
  std::map<std::string, std::vector<ColourReference>> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, word;
    fields >> name;
    ColourReference ref;
    auto* target = &ref.source;
    while (fields >> word) {
      if (word == ":") {
        target = &ref.expected;
      } else {
        target->push_back(static_cast<std::uint8_t>(std::stoi(word)));
      }
    }
    cases[name].push_back(std::move(ref));
  }
  return cases;
}

}  // namespace engine::test
