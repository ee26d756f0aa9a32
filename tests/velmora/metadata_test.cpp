#include "velmora/metadata.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace engine::velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Counts = std::array<std::uint64_t, 4>;

TEST(MetadataCollectorTest, RecordsFollowTheMessages) {
  zorvane::SwathRecords records;
  const steady_clock::time_point t0{};
  apply_metadata_message(records, SwathStarted{0}, t0);
  apply_metadata_message(records, SwathStarted{1}, t0 + milliseconds(5));
  // Regions of one swath add up; messages for swaths without a record are ignored.
  apply_metadata_message(records, InkCount{0, {1, 2, 3, 4}}, t0);
  apply_metadata_message(records, InkCount{0, {10, 0, 30, 18446744073709551000u}}, t0);
  apply_metadata_message(records, InkCount{7, {9, 9, 9, 9}}, t0);
  apply_metadata_message(records, SwathFinished{7}, t0);
  // Whole milliseconds from dispatch to the writer taking the swath, rounded down.
  apply_metadata_message(records, SwathFinished{0}, t0 + std::chrono::microseconds(2999999));
  apply_metadata_message(records, SwathFinished{1},
                         t0 + milliseconds(5) + std::chrono::nanoseconds(999999));

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].ink_counts, (Counts{11, 2, 33, 18446744073709551004u}));
  EXPECT_EQ(records[0].processing_millis, 2999u);
  EXPECT_EQ(records[1].ink_counts, (Counts{0, 0, 0, 0}));
  EXPECT_EQ(records[1].processing_millis, 0u);

  // A second start of a swath begins its record afresh.
  apply_metadata_message(records, SwathStarted{0}, t0 + milliseconds(100));
  EXPECT_EQ(records[0].ink_counts, (Counts{0, 0, 0, 0}));
  EXPECT_EQ(records[0].processing_millis, 0u);
}

TEST(MetadataCollectorTest, ThreadCollectsFromEverySenderUntilAllAreGone) {
  testing::run_with_deadline([] {
    auto [sender, receiver] = make_channel<MetadataMessage>();
    auto collector = MetadataCollector::start(3, std::move(receiver));
    ASSERT_TRUE(collector.has_value());
    for (std::uint64_t s = 0; s < 3; ++s) ASSERT_TRUE(sender.send(SwathStarted{s}));
    // The collector stamps a message when it takes it: give it time to take the starts, so
    // that swath 1's time below is at least the 20 ms slept before its end even on a busy
    // machine.
    std::this_thread::sleep_for(milliseconds(50));
    // Several ink_count senders on their own threads, as the pool's workers are.
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([counts = sender] {
        for (std::uint64_t s = 0; s < 3; ++s) {
          for (int region = 0; region < 100; ++region) counts.send(InkCount{s, {1, 2, 0, s}});
        }
      });
    }
    for (auto& worker : workers) worker.join();
    std::this_thread::sleep_for(milliseconds(20));
    sender.send(SwathFinished{1});
    sender.reset();  // the last sending end: the collector ends

    auto records = collector->join();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 3u);
    for (std::uint64_t s = 0; s < 3; ++s) {
      EXPECT_EQ(records->at(s).ink_counts, (Counts{400, 800, 0, 400 * s})) << "swath " << s;
    }
    EXPECT_GE(records->at(1).processing_millis, 20u);
    EXPECT_EQ(records->at(0).processing_millis, 0u);
  });
}

TEST(MetadataCollectorTest, NoSwathsGivesNoRecords) {
  testing::run_with_deadline([] {
    auto [sender, receiver] = make_channel<MetadataMessage>();
    auto collector = MetadataCollector::start(0, std::move(receiver));
    ASSERT_TRUE(collector.has_value());
    sender.reset();
    auto records = collector->join();
    ASSERT_TRUE(records.has_value());
    EXPECT_TRUE(records->empty());
  });
}

}  // namespace
}  // namespace engine::velmora
