// Scratch directories: what a killed daemon left behind is removed at the next start, and
// nothing else is: not a live job's directory, not other names, not plain files.
#include "tintra3/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/temp_dir.hpp"

namespace engine::tintra3 {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDirectoryTest, RemovesOnlyAbandonedScratchDirectories) {
  test::ScopedTmpdir tmpdir;
  auto live = ScratchDirectory::create();
  ASSERT_TRUE(live.has_value()) << live.error();
  EXPECT_TRUE(live->path().filename().string().starts_with("engine-job-"));

  // A killed daemon's directories: the right names, with files inside, and nobody's lock.
  for (const char* name : {"engine-job-a1B2c3", "engine-job-zzzzzz"}) {
    fs::create_directory(tmpdir.path() / name);
    std::ofstream(tmpdir.path() / name / "H0.bmp") << "bits";
  }
  // What is not ours to remove.
  fs::create_directory(tmpdir.path() / "engine-job-toolong");
  fs::create_directory(tmpdir.path() / "engine-test-abcdef");
  std::ofstream(tmpdir.path() / "engine-job-file01") << "a file, not a directory";
  fs::create_directory_symlink(tmpdir.path() / "engine-test-abcdef",
                               tmpdir.path() / "engine-job-link01");

  EXPECT_EQ(ScratchDirectory::remove_abandoned(), 2u);
  EXPECT_FALSE(fs::exists(tmpdir.path() / "engine-job-a1B2c3"));
  EXPECT_FALSE(fs::exists(tmpdir.path() / "engine-job-zzzzzz"));
  EXPECT_TRUE(fs::is_directory(live->path()));
  for (const char* kept :
       {"engine-job-toolong", "engine-test-abcdef", "engine-job-file01", "engine-job-link01"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmpdir.path() / kept))) << kept;
  }

  // Once the job is over its directory goes with it, and a second sweep finds nothing.
  const fs::path path = live->path();
  *live = std::move(*ScratchDirectory::create());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ScratchDirectory::remove_abandoned(), 0u);
}

}  // namespace
}  // namespace engine::tintra3
