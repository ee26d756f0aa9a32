// EngineWorker's kept thumbnail, counted by the encodes it starts: the same width again is the
// same events without an encode; another width is encoded and kept instead; a failed load, a
// refused or stopped thumbnail keep it; a successful load drops it. And a job dropped from the
// worker's queue ends with its kind's error event carrying Cancelled, whichever way it goes:
// reported at once by the queue when its owner has nothing running, or by the worker after the
// owner's running job.
#include "lib/engine_worker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "../support/temp_dir.hpp"
#include "primitive/thumbnail_encode.hpp"

namespace engine {
namespace {

using Events = std::vector<std::pair<std::string, nlohmann::json>>;

TEST(EngineWorkerThumbnailTest, TheLastThumbnailIsSentAgainUntilTheNextLoad) {
  const test::TempDir dir;
  const std::string image = dir.file("ramp.png");
  // 64 × 48: thumbnails of width 32 and 24; 16 makes a height of 12, which is refused.
  ASSERT_EQ(std::system(("convert -size 64x48 gradient:red-blue png24:" + image).c_str()), 0);

  auto [sender, receiver] = make_channel<EngineEvent>();
  EngineWorker worker(std::move(sender));
  const auto handle = [&](EngineMessage message, std::stop_token stop = {}) {
    worker.handle(std::move(message), stop);
    Events events;
    while (auto event = receiver.try_recv())
      events.emplace_back(event->event_type, std::move(event->event_data));
    return events;
  };
  const auto encodes = [] { return primitive::encoder_process_counts().started; };
  const auto final_event = [](const Events& events) {
    return events.empty() ? std::string("<none>") : events.back().first;
  };

  ASSERT_EQ(final_event(handle(LoadImage{image})), "image-loaded");
  const Events first = handle(GenerateThumbnail{32});
  ASSERT_EQ(final_event(first), "thumbnail-done");
  const Events other = handle(GenerateThumbnail{24});
  ASSERT_EQ(final_event(other), "thumbnail-done");
  ASSERT_NE(first, other);

  std::stop_source stopped;
  stopped.request_stop();
  struct Step {
    const char* what;
    EngineMessage message;
    std::stop_token stop;
    const char* final;       // the final event's type
    const Events* expected;  // the events, when they must be those of a thumbnail made before
    std::uint64_t new_encodes;
  };
  const std::vector<Step> steps = {
      {"24 again", GenerateThumbnail{24}, {}, "thumbnail-done", &other, 0},
      {"32 is made again and kept", GenerateThumbnail{32}, {}, "thumbnail-done", &first, 1},
      {"32 again", GenerateThumbnail{32}, {}, "thumbnail-done", &first, 0},
      {"a failed load", LoadImage{dir.file("missing.png")}, {}, "image-load-error", nullptr, 0},
      {"32 after the failed load", GenerateThumbnail{32}, {}, "thumbnail-done", &first, 0},
      {"a refused size", GenerateThumbnail{16}, {}, "thumbnail-error", nullptr, 0},
      {"a stopped thumbnail", GenerateThumbnail{24}, stopped.get_token(), "thumbnail-error",
       nullptr, 0},
      {"a stopped load", LoadImage{image}, stopped.get_token(), "image-load-error", nullptr, 0},
      {"32 after those", GenerateThumbnail{32}, {}, "thumbnail-done", &first, 0},
      {"a load of the same file", LoadImage{image}, {}, "image-loaded", nullptr, 0},
      {"32 is made anew", GenerateThumbnail{32}, {}, "thumbnail-done", &first, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::uint64_t before = encodes();
    const Events events = handle(step.message, step.stop);
    EXPECT_EQ(final_event(events), step.final);
    if (step.expected) {
      EXPECT_EQ(events, *step.expected);
    }
    EXPECT_EQ(encodes() - before, step.new_encodes);
  }
}

TEST(EngineWorkerDroppedJobTest, EachKindEndsWithItsErrorEventCarryingCancelled) {
  struct Case {
    EngineMessage message;
    const char* event;
  };
  const Case cases[] = {
      {LoadImage{"in.png"}, "image-load-error"},
      {GenerateThumbnail{256}, "thumbnail-error"},
      {ProcessImage{"in.png", "out.zvc", {}}, "processing-error"},
  };
  auto [sender, receiver] = make_channel<EngineEvent>();
  std::shared_ptr<JobQueue> jobs = EngineWorker::make_queue(sender);
  EngineWorker worker(sender);
  const auto sent = [&receiver] {
    std::vector<std::string> events;
    while (auto event = receiver.try_recv()) {
      events.push_back(event->event_type + ":" + event->event_data.dump());
    }
    return events;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const std::vector<std::string> expected = {std::string(c.event) +
                                               R"j(:{"runtimeError":"Cancelled"})j"};
    // Connection 1's job runs (this test plays the worker thread).
    ASSERT_TRUE(jobs->push(1, LoadImage{"running.png"}).has_value());
    auto running = jobs->pop();
    ASSERT_TRUE(running);

    // Connection 2 has nothing running: its dropped job is reported at once, not behind
    // connection 1's job.
    ASSERT_TRUE(jobs->push(2, c.message).has_value());
    EXPECT_TRUE(jobs->cancel(2));
    EXPECT_EQ(sent(), expected);

    // Connection 1's own job dropped behind its running one: the worker reports it once the
    // running job has ended, with the same event.
    ASSERT_TRUE(jobs->push(1, c.message).has_value());
    EXPECT_TRUE(jobs->cancel(1));
    EXPECT_TRUE(sent().empty());
    jobs->finished();
    auto dropped = jobs->pop();
    ASSERT_TRUE(dropped);
    worker.handle(std::move(dropped->message), dropped->stop.get_token());
    jobs->finished();
    EXPECT_EQ(sent(), expected);
  }
}

}  // namespace
}  // namespace engine
