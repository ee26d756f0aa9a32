#include "zorvane_container/output_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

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

// Every failure names the target path and the step that failed, after which the system's
// text follows; the directory is left as it was.
TEST(OutputFileTest, EveryFailureNamesTheTargetAndTheStep) {
  for (bool allow_unnamed : {true, false}) {
    TempDir dir;
    const fs::path target = dir / "out.bin";
    auto text = [&](std::string_view what, std::string_view system) {
      return target.string() + ": " + std::string(what) + ": " + std::string(system);
    };

    // The directory is not there.
    auto missing = OutputFile::create(dir / "gone" / "out.bin", allow_unnamed);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, (dir / "gone" / "out.bin").string() +
                                        ": cannot create: No such file or directory (os error 2)");

    // A write beyond the process's file size limit (EFBIG, with SIGXFSZ ignored).
    {
      auto file = OutputFile::create(target, allow_unnamed);
      ASSERT_TRUE(file.has_value());
      rlimit previous{};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
      const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
      rlimit small = previous;
      small.rlim_cur = 4096;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      auto written = file->write(bytes_of(std::string(8192, 'x')));
      ::setrlimit(RLIMIT_FSIZE, &previous);
      ::signal(SIGXFSZ, previous_handler);
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().text, text("cannot write", "File too large (os error 27)"));
    }
    EXPECT_TRUE(list_dir(dir.path()).empty());

    // A directory put at the target while the file was written.
    {
      auto file = OutputFile::create(target, allow_unnamed);
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(file->write(bytes_of("content")).has_value());
      fs::create_directory(target);
      auto committed = file->commit();
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error().text,
                text("cannot put in place", "Is a directory (os error 21)"));
    }
    EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"out.bin"});
    EXPECT_TRUE(fs::is_directory(target));
  }
}

}  // namespace
}  // namespace zorvane
