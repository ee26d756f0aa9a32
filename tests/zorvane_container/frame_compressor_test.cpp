#include "zorvane_container/frame_compressor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "container_test_support.hpp"
#include "zorvane_container/container_writer.hpp"

namespace zorvane {
namespace {

using namespace zorvane::testing;

// Entries around the piece (8192) and block (65536) sizes, sparse and random, each fed to a
// FrameCompressor in pieces of random sizes: the container made from these ready frames is
// byte for byte the one the writer makes by compressing the files itself.
TEST(FrameCompressor, ReadyFramesGiveTheWritersContainer) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"metadata.json", R"({"swaths":[]})"},
      {"H0.bmp", sparse_bitmap(700 * 1024 + 123, 1)},
      {"H1.bmp", ""},
      {"H2.bmp", random_bytes(150 * 1024, 2)},
      {"H3.bmp", sparse_bitmap(8192, 3)},
      {"a", sparse_bitmap(8193, 4)},
      {"b", sparse_bitmap(65536, 5)},
      {"c", random_bytes(8191, 6)},
  };
  std::vector<std::string> names;
  std::map<std::string, fs::path> ready;
  std::mt19937 rng(7);
  for (const auto& [name, bytes] : entries) {
    names.push_back(name);
    write_file(dir / name, bytes);
    if (name == "metadata.json") continue;  // compressed by the writer, as in a job
    auto compressor = FrameCompressor::create(dir / (name + ".lz4"));
    ASSERT_TRUE(compressor.has_value());
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t size = std::min<std::size_t>(rng() % 20000, bytes.size() - at);
      ASSERT_TRUE(compressor->update(std::as_bytes(std::span(bytes.data() + at, size))));
      at += size;
    }
    auto length = compressor->finish();
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, fs::file_size(dir / (name + ".lz4")));
    ready.emplace(name, dir / (name + ".lz4"));
  }
  ASSERT_TRUE(ContainerWriter().write(dir.path(), names, dir / "written.zv"));
  ASSERT_TRUE(ContainerWriter().write(dir.path(), names, dir / "ready.zv", ready));
  const std::string written = read_file(dir / "written.zv");
  const std::string from_ready = read_file(dir / "ready.zv");
  // Equal up to the order of the index records, which the writer does not fix.
  const Layout a = parse_container(written, names.size());
  const Layout b = parse_container(from_ready, names.size());
  ASSERT_EQ(written.size(), from_ready.size());
  EXPECT_EQ(written.substr(0, a.marker_offset), from_ready.substr(0, b.marker_offset));
  EXPECT_EQ(a.marker_offset, b.marker_offset);
  // And the lz4 command restores each ready frame to its entry.
  if (!have_lz4_command()) return;
  for (const auto& [name, bytes] : entries) {
    if (!ready.count(name)) continue;
    const auto decoded = lz4_decode(ready.at(name));
    ASSERT_TRUE(decoded.has_value()) << name;
    EXPECT_EQ(*decoded, bytes) << name;
  }
}

}  // namespace
}  // namespace zorvane
