// A job's swath operations (as the job model wires them for the manager) through the worker pool
// into the head bitmaps, against the same operations run one region after another.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "test_support.hpp"
#include "tintra3/device.hpp"
#include "velmora/bitmap_sink.hpp"
#include "velmora/job.hpp"
#include "velmora/operations/ink_count.hpp"
#include "velmora/pass_table.hpp"
#include "velmora/region_writer.hpp"
#include "velmora/thread_pool.hpp"

namespace engine::velmora {
namespace {

using testing::read_file;
using testing::ScratchDir;

// The pooled run may process and finish regions in another order than the serial loop, so the test
// compares only what must not depend on timing: the four head files byte for byte, the ink counts
// summed per swath, and the order of the finished messages. Both runs build their swath jobs from
// the same device, blueprint and pass table.
TEST(Pipeline, PoolOutputEqualsTheOperationsRunInOrder) {
  // An RGB image through the stored profiles, screened, four passes, bidirectional, with ink
  // offsets; 700 job rows make two regions per swath.
  constexpr std::uint64_t kWidth = 150, kHeight = 696;
  // The fixed seed gives the same pixels in every run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<std::uint8_t> pixels(kWidth * kHeight * 3);
  for (auto& b : pixels) b = static_cast<std::uint8_t>(rng());
  auto image = std::make_shared<const primitive::ImageBuffer>(primitive::ColorType::RGB, kWidth,
                                                              kHeight, std::move(pixels));
  ProcessImage request;
  request.parameters.intensities = {100, 80, 120, 100};
  request.parameters.offsets = {0, 4, 4, -2, -4};
  request.parameters.general.dpi = 740;
  request.parameters.general.vdpi = 370;
  request.parameters.general.passes = 4;
  request.parameters.general.bidirectional = true;
  auto job = Job::create(std::move(request), kWidth, kHeight);
  ASSERT_TRUE(job.has_value()) << job.error().to_string();
  auto device = tintra3::set_up_device(image, kWidth, kHeight, (*job)->device_config());
  ASSERT_TRUE(device.has_value()) << device.error().to_string();
  const std::shared_ptr<const Blueprint>& blueprint = (*job)->blueprint();
  // 696 print rows plus the 4 blank rows of vertical offset −4 in a bidirectional job. The file
  // size check below relies on this 700.
  ASSERT_EQ(blueprint->height(), 700u);
  Rng table_rng(9);
  // The table's pass count must match the request's four passes. One table serves both runs, since
  // another key would keep other dots.
  const std::shared_ptr<const PassTable> table = PassTable::generate(4, table_rng);

  auto [metadata_tx, metadata_rx] = make_channel<MetadataMessage>();
  const SwathResources resources{.device = *device, .pass_table = table, .metadata = metadata_tx};
  const auto make_job = [&](std::uint64_t s) { return (*job)->swath_job(s, resources); };

  // In order, on this thread.
  ScratchDir serial;
  std::map<std::uint64_t, std::array<std::uint64_t, 4>> expected_counts;
  {
    auto sink = BitmapSink::create(serial.path(), blueprint->height());
    ASSERT_TRUE(sink.has_value());
    for (std::uint64_t s = 0; s < blueprint->swath_count(); ++s) {
      const auto swath_job = make_job(s);
      ASSERT_TRUE(sink->begin_swath());
      // Two regions for 700 rows: 0 to 511, then 512 to 699, where min cuts the second one short.
      for (std::uint64_t start = 0, index = 0; start < blueprint->height(); start += 512, ++index) {
        Region region = Region::create(s, index, start, std::min(start + 512, blueprint->height()));
        for (const auto& operation : swath_job->operations) operation->run(region);
        // Counted after every operation has run, so these are the dots that reach the sink. The
        // entry for s is created even when all counts are 0, so the pooled run must report every
        // swath to compare equal.
        const auto counts = operations::InkCountOperation::count(region.dots.data());
        for (unsigned k = 0; k < 4; ++k) expected_counts[s][k] += counts[k];
        ASSERT_TRUE(sink->write_region(region));
      }
    }
  }
  // The serial operations were given the same metadata channel. Whatever they sent is discarded
  // here, or it would be added to the pooled counts.
  while (metadata_rx.try_recv()) {
  }

  // Through the pool.
  ScratchDir pooled;
  auto [swath_tx, swath_rx] = make_channel<std::uint64_t>();
  auto sink = BitmapSink::create(pooled.path(), blueprint->height());
  ASSERT_TRUE(sink.has_value());
  auto pool = ThreadPool::create(3);
  ASSERT_TRUE(pool.has_value());
  auto writer = RegionWriter::create(**pool, std::move(*sink), metadata_tx, swath_tx);
  ASSERT_TRUE(writer.has_value());
  // A failed ASSERT in here leaves only the lambda, not the test.
  testing::run_with_deadline([&] {
    for (std::uint64_t s = 0; s < blueprint->swath_count(); ++s) {
      ASSERT_TRUE((*writer)->wait_for_capacity());
      ASSERT_TRUE((*writer)->submit(s, make_job(s), blueprint->height()));
    }
    // All swaths are finished before the pool is shut down, and both come before the messages and
    // files are read.
    ASSERT_TRUE((*writer)->finish());
    ASSERT_TRUE((*pool)->shutdown());
  });
  std::map<std::uint64_t, std::array<std::uint64_t, 4>> counts;
  std::uint64_t finished = 0;
  // try_recv and not recv, because this test still holds a sender and the channel would never
  // close.
  while (auto message = metadata_rx.try_recv()) {
    if (const auto* ink = std::get_if<InkCount>(&*message)) {
      for (unsigned k = 0; k < 4; ++k) counts[ink->swath][k] += ink->counts[k];
    } else if (const auto* done = std::get_if<SwathFinished>(&*message)) {
      // Swaths must finish as 0, 1, 2 and so on. The ink counts carry their swath number and are
      // summed, so their order is free.
      EXPECT_EQ(done->swath, finished++);
    }
  }
  EXPECT_EQ(finished, blueprint->swath_count());
  EXPECT_EQ(counts, expected_counts);
  std::uint64_t dots = 0;
  for (const auto& [swath, inks] : counts) dots += inks[0] + inks[1] + inks[2] + inks[3];
  // Guards against a match between two blank prints.
  EXPECT_GT(dots, 10'000u);
  for (const char* name : {"H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"}) {
    const auto want = read_file(serial.path() / name);
    // Each swath takes a 62-byte header and 64 bytes for each of 700 rows, 44,862 bytes in all.
    // Without this check two empty files would compare equal.
    ASSERT_EQ(want.size(), blueprint->swath_count() * (62 + 64 * 700));
    EXPECT_TRUE(read_file(pooled.path() / name) == want) << name;
  }
}

}  // namespace
}  // namespace engine::velmora
