// The job run: which refusal a job with several faults gets (the order: no place for scratch
// directories, the preflight, the device, the scratch directory itself), with nothing left in
// TMPDIR or at the output path; and that the scratch directory lasts exactly as long as the run,
// after a finished job and after a stopped one.

#include "velmora/job_run.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace engine::velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;

constexpr std::uint64_t kWidth = 60, kHeight = 40;

primitive::LoadedImage loaded_image() {
  std::vector<std::uint8_t> pixels(kWidth * kHeight * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  primitive::LoadedImage loaded;
  loaded.image = std::make_shared<const primitive::ImageBuffer>(primitive::ColorType::RGB, kWidth,
                                                                kHeight, std::move(pixels));
  loaded.width = kWidth;
  loaded.height = kHeight;
  return loaded;
}

// A one-pass job at 370 dpi; with `missing_profile` its colour set-up fails.
std::shared_ptr<const Job> job_writing(const std::string& output, bool missing_profile = false) {
  ProcessImage request = testing::print_request(output, 370, 1);
  if (missing_profile) {
    request.parameters.general.icc_transformation = true;
    request.parameters.general.input_profile = "/nonexistent/input.icc";
  }
  auto job = Job::create(std::move(request), kWidth, kHeight);
  EXPECT_TRUE(job.has_value());
  return *job;
}

// A directory under `parent` whose path is so long that "engine-job-XXXXXX" no longer fits in
// it: a usable TMPDIR (it exists and has room) in which no scratch directory can be made.
fs::path directory_too_deep_for_a_name(const fs::path& parent) {
  const std::size_t length = PATH_MAX - 12;  // the new name and its '/' take 18 more
  fs::create_directory(parent);
  fs::path path = parent;
  while (path.native().size() + 202 < length) {
    path /= std::string(200, 'd');
    fs::create_directory(path);
  }
  path /= std::string(length - path.native().size() - 1, 'e');
  fs::create_directory(path);
  EXPECT_EQ(path.native().size(), length);
  return path;
}

TEST(JobRun, RefusesEachFaultInItsOrderAndLeavesNothing) {
  const ScratchDir out;  // made before TMPDIR changes
  const test::ScopedTmpdir tmpdir;
  const std::string image_file = out.file("photo.png");
  std::ofstream(image_file) << "the loaded image";
  const std::string not_a_directory = out.file("file");
  std::ofstream(not_a_directory) << "x";
  const fs::path too_deep = directory_too_deep_for_a_name(out / "deep");
  const std::string missing_dir = out.file("missing");

  enum class Tmpdir { kUsable, kAFile, kTooDeep };
  struct Case {
    const char* what;
    Tmpdir tmpdir;
    std::string output;
    bool missing_profile;
    std::string expected;  // the error's JSON form; "" for none
  };
  const std::string good = out.file("job.zvc");
  const Case cases[] = {
      {"no place for scratch directories comes first", Tmpdir::kAFile, missing_dir + "/job.zvc",
       true, R"j({"runtimeError":{"TempdirCreationFailed":"Not a directory (os error 20)"}})j"},
      {"the preflight comes before the device", Tmpdir::kUsable, missing_dir + "/job.zvc", true,
       R"j({"runtimeError":{"IoError":")j" + missing_dir + "/job.zvc: the directory " +
           missing_dir + R"j( does not exist"}})j"},
      {"the preflight knows the loaded image's file", Tmpdir::kUsable, image_file, false,
       R"j({"runtimeError":{"IoError":")j" + image_file +
           R"j(: is the loaded image's file; the container would replace the image"}})j"},
      {"the device comes before the scratch directory", Tmpdir::kTooDeep, good, true,
       R"j({"iccError":{"profileLoadFailed":["source","No such file or directory (os error 2)"]}})j"},
      {"the scratch directory", Tmpdir::kTooDeep, good, false,
       R"j({"runtimeError":{"TempdirCreationFailed":"File name too long (os error 36)"}})j"},
      {"a job that can run", Tmpdir::kUsable, good, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tmpdir_path = c.tmpdir == Tmpdir::kAFile     ? fs::path(not_a_directory)
                                 : c.tmpdir == Tmpdir::kTooDeep ? too_deep
                                                                : tmpdir.path();
    ::setenv("TMPDIR", tmpdir_path.c_str(), 1);
    auto [progress_tx, progress_rx] = make_channel<ProgressMessage>();
    auto run = JobRun::create(job_writing(c.output, c.missing_profile), loaded_image(),
                              FileIdentity::of(image_file), progress_tx);
    if (c.expected.empty()) {
      ASSERT_TRUE(run.has_value()) << run.error().to_string();
      continue;
    }
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().to_string(), c.expected);
    // Nothing was made: no scratch directory, no output, and the image file as it was.
    EXPECT_TRUE(c.tmpdir == Tmpdir::kAFile || fs::is_empty(tmpdir_path));
    EXPECT_FALSE(fs::exists(good));
    const auto kept = read_file(image_file);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "the loaded image");
  }
}

TEST(JobRun, TheScratchDirectoryLastsAsLongAsTheRun) {
  const ScratchDir out;
  const test::ScopedTmpdir tmpdir;
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "a stopped job" : "a finished job");
    const std::string output = out.file(stopped ? "stopped.zvc" : "finished.zvc");
    auto [progress_tx, progress_rx] = make_channel<ProgressMessage>();
    auto run = JobRun::create(job_writing(output), loaded_image(), std::nullopt, progress_tx);
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    const std::vector<fs::path> made(fs::directory_iterator(tmpdir.path()), {});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].filename().string().starts_with("engine-job-"));

    std::stop_source stop;
    if (stopped) stop.request_stop();
    const auto result = (*run)->run(stop.get_token());
    if (stopped) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), EngineError(RuntimeError::cancelled()));
      EXPECT_FALSE(fs::exists(output));
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      const auto container = read_file(output);
      ASSERT_GE(container.size(), 12u);
      EXPECT_EQ(std::string(container.begin(), container.begin() + 12), "zvcontainer ");
    }
    // The job has ended, but its scratch directory stays until the run goes.
    EXPECT_TRUE(fs::is_directory(made[0]));
    run->reset();
    EXPECT_TRUE(tmpdir.empty());
  }
}

// The output's directory held since the preflight: removed, moved away or replaced after the
// run was made, it ends the run before the first swath, with the output path and the directory
// in the error, and no container anywhere.
TEST(JobRun, AnOutputDirectoryThatGoesEndsTheRunBeforeItsFirstSwath) {
  const ScratchDir out;
  const test::ScopedTmpdir tmpdir;
  enum class Fault { kRemoved, kMovedAway, kReplaced, kParentMovedAway };
  const struct Case {
    Fault fault;
    const char* why;
  } cases[] = {
      {Fault::kRemoved, "was removed while the job ran"},
      {Fault::kMovedAway, "was moved away while the job ran"},
      {Fault::kReplaced, "was replaced while the job ran"},
      {Fault::kParentMovedAway, "was moved away while the job ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path parent = out / "parent";
    const fs::path directory = parent / "dest";
    fs::create_directories(directory);
    const std::string output = (directory / "job.zvc").string();
    auto [progress_tx, progress_rx] = make_channel<ProgressMessage>();
    auto run = JobRun::create(job_writing(output), loaded_image(), std::nullopt, progress_tx);
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    const fs::path moved = out / "moved";
    switch (c.fault) {
      case Fault::kRemoved:
        fs::remove(directory);
        break;
      case Fault::kMovedAway:
        fs::rename(directory, moved);
        break;
      case Fault::kReplaced:
        fs::rename(directory, moved);
        fs::create_directory(directory);
        break;
      case Fault::kParentMovedAway:
        fs::rename(parent, moved);
        break;
    }
    const auto result = (*run)->run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), EngineError(RuntimeError::io_error(
                                  output + ": the directory " + directory.string() + " " + c.why)));
    run->reset();
    std::vector<std::string> steps;
    while (auto message = progress_rx.try_recv()) {
      if (const auto* step = std::get_if<ProgressStep>(&*message)) steps.push_back(step->text);
    }
    EXPECT_EQ(steps, std::vector<std::string>{"start_slicing"});
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(!fs::exists(moved) || fs::is_empty(moved) || c.fault == Fault::kParentMovedAway);
    EXPECT_TRUE(c.fault != Fault::kParentMovedAway || fs::is_empty(moved / "dest"));
    EXPECT_TRUE(tmpdir.empty());
    fs::remove_all(parent);
    fs::remove_all(moved);
  }
}

}  // namespace
}  // namespace engine::velmora
