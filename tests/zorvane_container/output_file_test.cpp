#include "zorvane_container/output_file.hpp"

#include <gtest/gtest.h>

#include "container_test_support.hpp"

namespace zorvane {
namespace {

using namespace zorvane::testing;

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// ext4 and tmpfs both have unnamed files, so the container tests' "Unnamed" runs really use
// them; the file has no name at all until commit.
TEST(OutputFileTest, UnnamedFileIsInvisibleUntilCommitted) {
  TempDir dir;
  auto file = OutputFile::create(dir / "out.bin");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->unnamed());
  ASSERT_TRUE(file->write(bytes_of("content")).has_value());
  EXPECT_TRUE(list_dir(dir.path()).empty());
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(read_file(dir / "out.bin"), "content");
  EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"out.bin"});
}

TEST(OutputFileTest, DroppedWithoutCommitLeavesNothing) {
  for (bool allow_unnamed : {true, false}) {
    TempDir dir;
    write_file(dir / "out.bin", "earlier");
    {
      auto file = OutputFile::create(dir / "out.bin", allow_unnamed);
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(file->unnamed(), allow_unnamed);
      ASSERT_TRUE(file->write(bytes_of("half of it")).has_value());
      // The named temporary is hidden beside the target while it is written.
      EXPECT_EQ(list_dir(dir.path()).size(), allow_unnamed ? 1u : 2u);
    }
    EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"out.bin"});
    EXPECT_EQ(read_file(dir / "out.bin"), "earlier");
  }
}

TEST(OutputFileTest, CommitReplacesAnEarlierFile) {
  for (bool allow_unnamed : {true, false}) {
    TempDir dir;
    write_file(dir / "out.bin", "earlier");
    auto file = OutputFile::create(dir / "out.bin", allow_unnamed);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(bytes_of("new")).has_value());
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_EQ(read_file(dir / "out.bin"), "new");
    EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"out.bin"});
  }
}

}  // namespace
}  // namespace zorvane
