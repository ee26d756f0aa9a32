// Replays the loader fuzz targets' corpora (tests/fuzz/corpus/tiff and png) through the same
// steps as the fuzz targets. The harness aborts when a decoded image disagrees with what its
// loader reported; in the sanitizer builds every input also runs under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/fuzz_loaders.hpp"
#include "test_paths.hpp"

namespace engine::primitive {
namespace {

namespace fs = std::filesystem;

TEST(LoadCorpusReplayTest, EveryCorpusInputEndsInAnImageOrAnError) {
  const fs::path corpus = fs::path(ENGINE_TEST_DATA_DIR).parent_path() / "fuzz" / "corpus";
  for (const auto& [name, format] :
       {std::pair{"tiff", fuzz::Format::Tiff}, {"png", fuzz::Format::Png}}) {
    int images = 0, errors = 0;
    for (const auto& entry : fs::directory_iterator(corpus / name)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()};
      (fuzz::exercise_loader(format, data.data(), data.size()) ? images : errors) += 1;
    }
    // The seeds are mostly files the loaders accept.
    EXPECT_GT(images, 0) << name;
    RecordProperty(std::string(name) + "_inputs", images + errors);
  }
}

}  // namespace
}  // namespace engine::primitive
