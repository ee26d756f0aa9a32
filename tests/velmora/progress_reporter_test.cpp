#include "velmora/progress_reporter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace engine::velmora {
namespace {

using Step = std::pair<std::int32_t, std::string>;

// Everything on the progress channel once every sender is gone: steps as (value, text), the
// statistics as ("stats", its JSON text).
std::vector<Step> drain(const Receiver<ProgressMessage>& receiver) {
  std::vector<Step> out;
  while (auto message = receiver.recv()) {
    if (auto* step = std::get_if<ProgressStep>(&*message)) {
      out.emplace_back(step->value, step->text);
    } else {
      out.emplace_back(-1, "stats " + std::get<ProgressStatistics>(*message).value.dump());
    }
  }
  return out;
}

// A job of `swath_count` swaths as the manager and the bitmap writer drive the reporter: the
// writer (its own thread, with its own swath sender) starts every swath, the last one just
// before the pool's shutdown, so that its step would come late without the wait; the manager
// reports the stages.
std::vector<Step> run_job(std::uint64_t swath_count) {
  auto [progress, receiver] = make_channel<ProgressMessage>();
  auto reporter = ProgressReporter::create(std::move(progress), swath_count);
  EXPECT_TRUE(reporter.has_value());
  if (!reporter) return {};
  (*reporter)->report(StartSlicing{});
  std::thread writer([swaths = (*reporter)->swath_sender(), swath_count]() mutable {
    for (std::uint64_t s = 0; s < swath_count; ++s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      swaths.send(s);
    }
  });
  writer.join();  // the pool's shutdown: the writer's sender is gone
  (*reporter)->report(Packaging{});
  (*reporter)->report(Finished{});
  (*reporter)->report(Stats{nlohmann::json::array()});
  reporter->reset();
  return drain(receiver);
}

TEST(ProgressReporterTest, StepsOfAJobArriveInOrder) {
  testing::run_with_deadline([] {
    const Step stats{-1, "stats []"};
    EXPECT_EQ(run_job(4), (std::vector<Step>{{0, "start_slicing"},
                                             {23, "slicing_swath_2_4"},
                                             {47, "slicing_swath_3_4"},
                                             {71, "slicing_swath_4_4"},
                                             {95, "packaging"},
                                             {100, "finished"},
                                             stats}));
    EXPECT_EQ(run_job(3), (std::vector<Step>{{0, "start_slicing"},
                                             {31, "slicing_swath_2_3"},
                                             {63, "slicing_swath_3_3"},
                                             {95, "packaging"},
                                             {100, "finished"},
                                             stats}));
    const std::vector<Step> no_slicing = {
        {0, "start_slicing"}, {95, "packaging"}, {100, "finished"}, stats};
    EXPECT_EQ(run_job(1), no_slicing);
    EXPECT_EQ(run_job(0), no_slicing);
  });
}

// A burst of swath starts right before the shutdown still gives every slicing step before
// "packaging": the client's progress never goes back.
TEST(ProgressReporterTest, ProgressOnlyGrows) {
  testing::run_with_deadline([] {
    constexpr std::uint64_t kSwaths = 20000;
    auto [progress, receiver] = make_channel<ProgressMessage>();
    auto reporter = ProgressReporter::create(std::move(progress), kSwaths);
    ASSERT_TRUE(reporter.has_value());
    (*reporter)->report(StartSlicing{});
    {
      SwathIndexSender writer = (*reporter)->swath_sender();
      for (std::uint64_t s = 0; s < kSwaths; ++s) writer.send(s);
    }
    (*reporter)->report(Packaging{});
    (*reporter)->report(Finished{});
    reporter->reset();
    const std::vector<Step> steps = drain(receiver);
    ASSERT_EQ(steps.size(), kSwaths + 2);
    EXPECT_EQ(steps[kSwaths], Step(95, "packaging"));
    for (std::size_t i = 1; i < steps.size(); ++i) {
      ASSERT_LE(steps[i - 1].first, steps[i].first)
          << steps[i - 1].second << " then " << steps[i].second;
    }
  });
}

TEST(ProgressReporterTest, SlicingStepValuesAndTexts) {
  struct Case {
    std::uint64_t swath, count;
    Step expected;
  };
  for (const Case& c : std::vector<Case>{
           {7, 95, {6, "slicing_swath_8_95"}},  // 7 ÷ 95 × 95 is just below 7
           {1, 2, {47, "slicing_swath_2_2"}},
           {94, 95, {94, "slicing_swath_95_95"}},
           {1, 0, {2147483647, "slicing_swath_2_0"}},  // infinite: saturated
           {0, 0, {0, "slicing_swath_1_0"}},           // not a number
       }) {
    const ProgressStep step = slicing_step(c.swath, c.count);
    EXPECT_EQ(Step(step.value, step.text), c.expected) << c.swath << " of " << c.count;
  }
}

TEST(ProgressReporterTest, ClosedProgressChannelIsOnlyAWarning) {
  testing::run_with_deadline([] {
    auto [progress, receiver] = make_channel<ProgressMessage>();
    receiver.reset();
    auto reporter = ProgressReporter::create(std::move(progress), 2);
    ASSERT_TRUE(reporter.has_value());
    // Capture before the progress thread can see the swath, or its warning may be missed.
    ::testing::internal::CaptureStderr();
    (*reporter)->swath_sender().send(1);
    (*reporter)->report(StartSlicing{});
    (*reporter)->wait_for_slicing_steps();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to send progress message"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to send progress update"), std::string::npos) << log;
  });
}

}  // namespace
}  // namespace engine::velmora
