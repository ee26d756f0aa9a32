// Scratch directories: each is new, private to its owner and goes with everything in it when its
// object goes; one cannot be made where TMPDIR is not a directory; and what a killed daemon left
// behind is removed at the next start, and nothing else is: not a live job's directory, not
// other names, not plain files.
#include "velmora/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../support/temp_dir.hpp"

namespace engine::velmora {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDirectoryTest, IsPrivateAndGoesWithItsObject) {
  test::ScopedTmpdir tmpdir;
  auto first = ScratchDirectory::create();
  auto second = ScratchDirectory::create();
  ASSERT_TRUE(first.has_value() && second.has_value());
  const fs::path path = first->path();
  EXPECT_NE(path, second->path());
  EXPECT_EQ(path.parent_path(), tmpdir.path());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700);

  // Files a job leaves behind go with the directory; a moved-from object removes nothing.
  fs::create_directory(path / "sub");
  std::ofstream(path / "H0.bmp") << "bits";
  std::ofstream(path / "sub" / "more") << "bits";
  {
    ScratchDirectory holder = std::move(*first);
    first = std::unexpected(std::string("moved"));  // the moved-from object goes
    EXPECT_TRUE(fs::exists(path / "sub" / "more"));
  }
  EXPECT_FALSE(fs::exists(path));
  second = std::unexpected(std::string("gone"));
  EXPECT_TRUE(tmpdir.empty());
}

TEST(ScratchDirectoryTest, FailureCarriesTheOperatingSystemsText) {
  test::ScopedTmpdir tmpdir;
  const fs::path not_a_directory = tmpdir.path() / "file";
  std::ofstream(not_a_directory) << "x";
  ::setenv("TMPDIR", not_a_directory.c_str(), 1);
  auto base = ScratchDirectory::base();
  ASSERT_FALSE(base.has_value());
  EXPECT_NE(base.error().find("os error"), std::string::npos) << base.error();
  auto scratch = ScratchDirectory::create();
  ASSERT_FALSE(scratch.has_value());
  EXPECT_EQ(scratch.error(), base.error());
  EXPECT_EQ(ScratchDirectory::remove_abandoned(), 0u);
}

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
}  // namespace engine::velmora
