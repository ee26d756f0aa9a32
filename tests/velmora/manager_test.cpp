// Stopping a job: a stop requested before or during a run ends it with Cancelled, writes no
// container and leaves an earlier file at the output path as it was.

#include "velmora/manager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/channel.hpp"
#include "test_support.hpp"
#include "tintra3/device.hpp"
#include "velmora/job.hpp"
#include "velmora/scratch_directory.hpp"

namespace engine::velmora {
namespace {

using testing::read_file;
using testing::ScratchDir;

struct Started {
  ScratchDirectory scratch;
  std::shared_ptr<const tintra3::Device> device;
  std::unique_ptr<ProcessingManager> manager;
};

// A 4-pass job of a 600 × 400 RGB picture at 740 dpi: some hundreds of swaths.
Started start_job(const std::string& output_path, Sender<ProgressMessage> progress) {
  constexpr std::uint64_t kWidth = 600, kHeight = 400;
  std::vector<std::uint8_t> pixels(kWidth * kHeight * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto image = std::make_shared<const primitive::ImageBuffer>(primitive::ColorType::RGB, kWidth,
                                                              kHeight, std::move(pixels));
  auto job = Job::create(testing::print_request(output_path, 740, 4), kWidth, kHeight);
  EXPECT_TRUE(job.has_value());
  auto device = tintra3::set_up_device(image, kWidth, kHeight, (*job)->device_config());
  EXPECT_TRUE(device.has_value());
  auto scratch = ScratchDirectory::create();
  EXPECT_TRUE(scratch.has_value());
  auto manager = ProcessingManager::create(*job, *device, scratch->path(), std::move(progress));
  EXPECT_TRUE(manager.has_value());
  return {std::move(*scratch), *device, std::move(*manager)};
}

bool is_cancelled(const std::expected<void, EngineError>& result) {
  if (result) return false;
  const auto* runtime = std::get_if<RuntimeError>(&result.error().value());
  return runtime != nullptr && runtime->kind == RuntimeError::Kind::Cancelled;
}

TEST(ProcessingManager, AStopEndsTheJobWithoutOutputAndKeepsTheEarlierFile) {
  const ScratchDir out;
  const test::ScopedTmpdir tmpdir;
  const std::string output = out.file("wall.zvc");
  std::ofstream(output) << "an earlier container";

  for (const bool stop_before_run : {true, false}) {
    auto [progress_tx, progress_rx] = make_channel<ProgressMessage>();
    Started job = start_job(output, progress_tx);
    progress_tx.reset();
    std::stop_source stop;
    if (stop_before_run) stop.request_stop();
    std::expected<void, EngineError> result;
    std::thread runner([&] { result = job.manager->run(stop.get_token()); });
    if (!stop_before_run) {
      // Stop once the job is well into its swaths.
      int steps = 0;
      while (auto message = progress_rx.recv()) {
        if (std::holds_alternative<ProgressStep>(*message) && ++steps == 5) break;
      }
      stop.request_stop();
    }
    runner.join();
    EXPECT_TRUE(is_cancelled(result)) << (result ? "succeeded" : result.error().to_string());
    bool finished = false;
    while (auto message = progress_rx.try_recv()) {
      if (const auto* step = std::get_if<ProgressStep>(&*message)) {
        finished = finished || step->text == "finished";
      }
    }
    EXPECT_FALSE(finished);
    const auto kept = read_file(output);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "an earlier container");
    // Nothing else appeared beside it, and the manager wrote nothing in TMPDIR outside the
    // scratch directory, which goes with the job.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
    job.manager.reset();
    job.device.reset();
    std::vector<std::filesystem::path> in_tmpdir(std::filesystem::directory_iterator(tmpdir.path()),
                                                 {});
    EXPECT_EQ(in_tmpdir, std::vector<std::filesystem::path>{job.scratch.path()});
  }
  EXPECT_TRUE(tmpdir.empty());
}

}  // namespace
}  // namespace engine::velmora
