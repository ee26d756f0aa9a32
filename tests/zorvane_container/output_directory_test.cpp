// The output directory held through a job: what check() says after each way the directory can
// go, and that a directory still in place, renamed to and fro or with new files, passes.
#include "zorvane_container/output_directory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "container_test_support.hpp"

namespace zorvane {
namespace {

using namespace zorvane::testing;

// Each case opens the directory first, changes the file system behind the held object, and only
// then calls check(), whose full error text is compared.
TEST(OutputDirectoryTest, CheckSeesTheDirectoryGoAndNamesThePaths) {
  struct Case {
    const char* what;
    // Gets the held directory and a path beside its parent where nothing exists yet, so that a
    // rename to it succeeds.
    std::function<void(const fs::path& directory, const fs::path& elsewhere)> change;
    const char* why;  // "" when the check passes
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, ""},
      {"files come and go",
       [](const fs::path& d, const fs::path&) {
         write_file(d / "other.zvc", "x");
         fs::remove(d / "other.zvc");
       },
       ""},
      {"moved away and back",
       [](const fs::path& d, const fs::path& e) {
         // What counts is the state when check() is called: the same directory is at its old path
         // again, so the time in between goes unreported.
         fs::rename(d, e);
         fs::rename(e, d);
       },
       ""},
      {"removed", [](const fs::path& d, const fs::path&) { fs::remove(d); },
       "was removed while the job ran"},
      {"removed and made again",
       [](const fs::path& d, const fs::path&) {
         // A directory exists at the path afterwards, but the held one is gone, so the expected
         // text says removed and not replaced.
         fs::remove(d);
         fs::create_directory(d);
       },
       "was removed while the job ran"},
      {"moved away", [](const fs::path& d, const fs::path& e) { fs::rename(d, e); },
       "was moved away while the job ran"},
      {"replaced by another directory",
       [](const fs::path& d, const fs::path& e) {
         // Unlike the case of removing and making again, the held directory lives on elsewhere
         // while a new one has its path, which reads as replaced.
         fs::rename(d, e);
         fs::create_directory(d);
       },
       "was replaced while the job ran"},
      {"replaced by a file",
       [](const fs::path& d, const fs::path& e) {
         fs::rename(d, e);
         write_file(d, "x");
       },
       "was replaced while the job ran"},
      {"its parent moved away",
       [](const fs::path& d, const fs::path& e) { fs::rename(d.parent_path(), e); },
       "was moved away while the job ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    // The extra level lets the last case move the parent while the directory keeps its own name
    // inside it.
    const fs::path directory = base / "parent" / "out";
    fs::create_directories(directory);
    // No case creates this file. The directory has to stay empty too, since fs::remove deletes
    // only empty directories.
    const fs::path output = directory / "job.zvc";
    auto held = OutputDirectory::open(output);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->output_path(), output);
    EXPECT_EQ(held->directory(), directory);
    c.change(directory, base / "elsewhere");
    const auto checked = held->check();
    if (*c.why == '\0') {
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    // The text names the output path first and then the directory, as in "/t/parent/out/job.zvc:
    // the directory /t/parent/out was moved away while the job ran".
    EXPECT_EQ(checked.error(), engine::RuntimeError::io_error(output.string() + ": the directory " +
                                                              directory.string() + " " + c.why));
  }
}

// Here open() fails with a plain errno value, which tells a missing directory from a parent that
// is a file.
TEST(OutputDirectoryTest, OpenNeedsAnExistingDirectory) {
  TempDir base;
  write_file(base / "file", "x");
  EXPECT_EQ(OutputDirectory::open(base / "missing" / "job.zvc").error(), ENOENT);
  EXPECT_EQ(OutputDirectory::open(base / "file" / "job.zvc").error(), ENOTDIR);
  // A bare file name is made in the working directory.
  auto here = OutputDirectory::open("job.zvc");
  ASSERT_TRUE(here.has_value());
  // The parent path of a bare name is empty, yet directory() gives ".", which can be opened and
  // named in a message.
  EXPECT_EQ(here->directory(), fs::path("."));
  EXPECT_TRUE(here->check().has_value());
}

}  // namespace
}  // namespace zorvane
