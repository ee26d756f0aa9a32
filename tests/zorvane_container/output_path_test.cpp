#include "zorvane_container/output_path.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "container_test_support.hpp"

namespace zorvane {
namespace {

using namespace zorvane::testing;

// The output-path rules that the checks before a job share with the writer: the directory the
// container is made in, the hidden temporary name there, and whether that directory can take
// the new file.
TEST(OutputPathTest, TheContainerIsMadeInTheOutputsDirectoryUnderAHiddenName) {
  struct Case {
    const char* path;
    const char* directory;
  };
  for (const Case& c : {Case{"out.zv", "."}, Case{"dir/out.zv", "dir"},
                        Case{"/abs/dir/out.zv", "/abs/dir"}, Case{"/out.zv", "/"}}) {
    EXPECT_EQ(output_directory(c.path), fs::path(c.directory)) << c.path;
    const fs::path temporary = temporary_output_path(c.path);
    EXPECT_EQ(temporary.parent_path(), output_directory(c.path)) << c.path;
    EXPECT_TRUE(std::regex_match(temporary.filename().string(),
                                 std::regex(R"(\.out\.zv\.[0-9a-f]{16}\.tmp)")))
        << temporary;
    EXPECT_NE(temporary, temporary_output_path(c.path)) << "each name is new";
  }

  TempDir dir;
  EXPECT_TRUE(check_output_directory(dir.path()).has_value());
  EXPECT_EQ(check_output_directory(dir / "missing").error(), ENOENT);
  write_file(dir / "file", "x");
  EXPECT_EQ(check_output_directory(dir / "file" / "sub").error(), ENOTDIR);
}

}  // namespace
}  // namespace zorvane
