// The fast path of a whole job against the literal reference path: for a table of jobs (colour
// types, screening modes, pass counts, directions, offsets, vertical offsets, calibrations and
// intensities) both managers run with the same pass-table key and must write the same head-file
// frames into their containers and report the same ink counts per swath; and so must the fast
// path on every row-kernel target the processor has (the others are reported as skipped), on that
// table and on the corners of the vector lanes: one-pixel and one-column images, widths that are
// no multiple of any lane count, extreme horizontal calibrations, 16-bit PNGs and a CMYK TIFF.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/base/channel.hpp"
#include "lib/base/print_constants.hpp"
#include "primitive/loaders/load_image.hpp"
#include "primitive/stored_profiles.hpp"
#include "test_support.hpp"
#include "tintra3/device.hpp"
#include "tintra3/operations/intensity/row_kernels.hpp"
#include "velmora/job.hpp"
#include "velmora/manager.hpp"
#include "velmora/pass_table.hpp"
#include "velmora/scratch_directory.hpp"
#include "velmora/thread_pool.hpp"
#include "zorvane_container/frame_compressor.hpp"
#include "zorvane_container/parallel_frame_compressor.hpp"

namespace engine::velmora {
namespace {

using testing::read_file;
using testing::ScratchDir;

struct JobCase {
  primitive::ColorType type;
  std::uint64_t width, height;
  std::int32_t passes;
  std::uint8_t no_filter = 0;
  bool bidirectional = false;
  std::int32_t voffset = 0;
  std::array<std::int32_t, kInkCount> offsets{};
  std::array<std::int32_t, kInkCount> intensities{100, 100, 100, 100};
  double hcalibration = 1.0;
  std::int32_t dpi = 740, vdpi = 740;
  bool icc_files = false;  // convert with profile files (CMYK sources: convert at all)
  // When set: the source is a file that ImageMagick makes with these options, of the case's
  // size, loaded by the engine's loader (whose colour type then replaces `type`).
  std::string magick;
};

std::string describe(const JobCase& c) {
  return fmt::format(
      "type {} {}x{} passes {} no_filter {} bidirectional {} voffset {} offsets {},{},{},{} "
      "intensities {},{},{},{} hcalibration {} dpi {}/{} icc files {} {}",
      static_cast<int>(c.type), c.width, c.height, c.passes, c.no_filter, c.bidirectional,
      c.voffset, c.offsets[0], c.offsets[1], c.offsets[2], c.offsets[3], c.intensities[0],
      c.intensities[1], c.intensities[2], c.intensities[3], c.hcalibration, c.dpi, c.vdpi,
      c.icc_files, c.magick);
}

// A smooth picture with noise on it, so that the resampling, the colour memo and the screen all
// see both repeated and scattered values; RGBA gets transparent patches.
primitive::SharedImage make_image(const JobCase& c) {
  if (!c.magick.empty()) {
    ScratchDir dir;
    const std::string path =
        (dir.path() / (c.magick.find("CMYK") != std::string::npos ? "source.tif" : "source.png"))
            .string();
    const std::string command =
        fmt::format("convert -size {}x{} {} {} >/dev/null 2>&1", c.width, c.height, c.magick, path);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto loaded = primitive::load_image(path);
    EXPECT_TRUE(loaded.has_value())
        << command << ": " << (loaded ? "" : loaded.error().to_string());
    return loaded ? loaded->image : nullptr;
  }
  const std::size_t channels = primitive::channel_count(c.type);
  std::vector<std::uint8_t> data(c.width * c.height * channels);
  std::mt19937 rng(static_cast<unsigned>(c.width * 31 + c.height));
  for (std::uint64_t y = 0; y < c.height; ++y) {
    for (std::uint64_t x = 0; x < c.width; ++x) {
      std::uint8_t* p = &data[(y * c.width + x) * channels];
      for (std::size_t k = 0; k < channels; ++k) {
        const auto smooth = static_cast<int>((x * (k + 1) * 255) / c.width + y * 3) & 0xFF;
        p[k] = static_cast<std::uint8_t>(smooth ^ (rng() & 0x0F));
      }
      if (c.type == primitive::ColorType::RGBA) p[3] = (x / 7 + y / 5) % 3 == 0 ? 0 : p[3];
    }
  }
  return std::make_shared<const primitive::ImageBuffer>(c.type, c.width, c.height, std::move(data));
}

struct JobOutput {
  std::map<std::string, std::vector<std::uint8_t>> frames;  // by entry name
  nlohmann::json ink_counts = nlohmann::json::array();      // per swath
  std::uint64_t swaths = 0;
  std::set<std::string> scratch_files;  // what the scratch directory held after the job
  std::map<std::string, std::vector<std::uint8_t>> head_files;  // the reference path's
};

std::uint64_t get_u64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes.at(at + static_cast<std::size_t>(i));
  return value;
}

// The entries' frames, walking the frames from offset 17 (each ends where the next begins) to
// the marker and reading the index after it.
std::map<std::string, std::vector<std::uint8_t>> container_frames(
    const std::vector<std::uint8_t>& bytes) {
  std::map<std::string, std::vector<std::uint8_t>> frames;
  // The index is the last 178 bytes for the five job entries.
  const std::size_t index = bytes.size() - 178;
  EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(index) - 7,
                        bytes.begin() + static_cast<std::ptrdiff_t>(index)),
            "zorvane");
  std::size_t at = index + 8 + 5;
  const std::uint64_t count = get_u64(bytes, at);
  at += 8;
  for (std::uint64_t e = 0; e < count; ++e) {
    const std::uint64_t length = get_u64(bytes, at);
    const std::string name(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    at += 8 + length;
    const std::uint64_t offset = get_u64(bytes, at), size = get_u64(bytes, at + 8);
    at += 16;
    frames[name].assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
  }
  return frames;
}

JobOutput run_job(const JobCase& c, const primitive::SharedImage& image, ProcessingPath path,
                  const std::filesystem::path& profile_dir, std::size_t workers = 2) {
  ScratchDir out;
  ProcessImage request;
  request.output_path = (out.path() / "job.zv").string();
  request.parameters.intensities = {c.intensities[0], c.intensities[1], c.intensities[2],
                                    c.intensities[3]};
  request.parameters.offsets = {c.offsets[0], c.offsets[1], c.offsets[2], c.offsets[3], c.voffset};
  GeneralProcessingParameters& g = request.parameters.general;
  g.hcalibration = c.hcalibration;
  g.dpi = c.dpi;
  g.vdpi = c.vdpi;
  g.passes = c.passes;
  g.bidirectional = c.bidirectional;
  g.no_filter = c.no_filter;
  g.icc_transformation = c.icc_files;
  if (c.icc_files) {
    g.input_profile =
        (profile_dir / (c.type == primitive::ColorType::CMYK ? "cmyk.icc" : "srgb.icc")).string();
    g.output_profile = (profile_dir / "cmyk.icc").string();
  }
  auto job = Job::create(std::move(request), c.width, c.height);
  EXPECT_TRUE(job.has_value()) << job.error().to_string();
  if (!job) return {};
  auto device = tintra3::set_up_device(image, c.width, c.height, (*job)->device_config());
  EXPECT_TRUE(device.has_value()) << device.error().to_string();
  if (!device) return {};
  auto scratch = ScratchDirectory::create();
  EXPECT_TRUE(scratch.has_value());
  if (!scratch) return {};
  auto [progress_tx, progress_rx] = make_channel<ProgressMessage>();
  Rng key(77);
  auto manager =
      ProcessingManager::create(*job, *device, scratch->path(), progress_tx, &key, workers, path);
  EXPECT_TRUE(manager.has_value());
  if (!manager) return {};
  const auto ran = (*manager)->run();
  EXPECT_TRUE(ran.has_value()) << ran.error().to_string();
  JobOutput output;
  output.swaths = (*manager)->swath_count();
  manager->reset();
  for (const auto& entry : std::filesystem::directory_iterator(scratch->path())) {
    const std::string name = entry.path().filename();
    output.scratch_files.insert(name);
    if (name.ends_with(".bmp")) output.head_files[name] = read_file(entry.path());
  }
  output.frames = container_frames(read_file(out.path() / "job.zv"));
  progress_tx.reset();
  while (auto message = progress_rx.try_recv()) {
    if (const auto* stats = std::get_if<ProgressStatistics>(&*message)) {
      for (const auto& swath : stats->value) output.ink_counts.push_back(swath.at("ink_counts"));
    }
  }
  return output;
}

// The table of jobs that the fast path is checked on.
std::vector<JobCase> job_cases() {
  using primitive::ColorType;
  return {
      {ColorType::RGB, 90, 50, 1},
      {ColorType::RGB, 90, 50, 2, 0, true, 3, {0, 5, 5, -2}},
      {ColorType::RGB, 70, 40, 4, 1, true, -4, {3, 0, 7, 1}, {100, 80, 120, 55}},
      {ColorType::RGB, 61, 45, 4, 2, false, 2, {}, {100, 100, 100, 100}, 1.37, 555, 820},
      {ColorType::RGBA, 90, 50, 1, 0, true, -2, {0, 1, 2, 3}},
      {ColorType::RGBA, 70, 40, 4, 7, false, 0, {}, {-20, 0, 150, 100}, 0.93},
      {ColorType::CMYK, 90, 50, 1, 0, false, 0, {10, 0, 0, 10}, {50, 100, 100, 100}},
      {ColorType::CMYK, 70, 40, 2, 1, true, 5, {0, 0, 3, 3}, {100, 100, 100, 100}, 1.0, 370, 1110},
      {ColorType::CMYK, 70, 40, 4, 2, true, -1, {}, {100, 90, 100, 100}, 1.0, 740, 740, true},
      {ColorType::RGB, 50, 30, 2, 0, false, 0, {}, {100, 100, 100, 100}, 1.0, 740, 740, true},
      // Downsampling: several source columns between print columns.
      {ColorType::RGB, 300, 120, 1, 0, false, 0, {}, {100, 100, 100, 100}, 1.0, 130, 200},
  };
}

// The corners of the row kernels' lanes.
std::vector<JobCase> lane_cases() {
  using primitive::ColorType;
  const std::array<std::int32_t, kInkCount> full{100, 100, 100, 100};
  return {
      // A job prints only past one segment of columns, so the smallest images are stretched.
      {ColorType::RGB, 1, 1, 1, 0, false, 0, {}, full, 100.0},
      {ColorType::RGBA, 8, 1, 2, 0, true, 0, {}, full, 10.0},  // one row, partly transparent
      {ColorType::CMYK, 1, 7, 1, 0, false, 0, {}, full, 80.0, 740, 740, true},
      {ColorType::RGB, 37, 11, 1, 0, false, 1, {1, 0, 2, 0}, full, 2.9},
      {ColorType::RGB, 37, 11, 4, 0, true, 0, {}, {0, 1, 99, 101}, 4.1, 370, 370},
      // One source column per print column (every fraction 0), a strongly reduced print (taps
      // too far apart for one window) and a strongly enlarged one.
      {ColorType::RGB, 153, 17, 1, 0, false, 0, {}, full, 1.0, 370, 740},
      {ColorType::RGB, 1000, 9, 1, 0, false, 0, {}, full, 0.07, 740, 740},
      {ColorType::RGBA, 23, 17, 1, 0, false, 0, {}, full, 9.7, 740, 740},
      {ColorType::CMYK, 29, 13, 2, 0, false, 0, {}, {130, 70, 100, 0}, 3.3, 740, 370},
      // Files as the loader hands them on: 16-bit PNGs, a CMYK TIFF (it refuses grey files and
      // 16-bit TIFFs).
      {.type = ColorType::RGBA,
       .width = 71,
       .height = 21,
       .passes = 2,
       .bidirectional = true,
       .hcalibration = 1.1,
       .magick = "plasma:fractal -alpha set -channel A -fx 'i%3' +channel -depth 16"},
      {.type = ColorType::RGB,
       .width = 71,
       .height = 21,
       .passes = 1,
       .dpi = 555,
       .magick = "plasma:fractal -depth 16"},
      {.type = ColorType::CMYK,
       .width = 71,
       .height = 21,
       .passes = 1,
       .icc_files = true,
       .magick = "plasma:fractal -colorspace CMYK -depth 8"},
  };
}

// Writes the stored profiles as files for the jobs that convert with profile files.
void write_profiles(const std::filesystem::path& dir) {
  const auto cmyk = primitive::cmyk_profile();
  std::ofstream(dir / "cmyk.icc", std::ios::binary)
      .write(reinterpret_cast<const char*>(cmyk.data()), static_cast<std::streamsize>(cmyk.size()));
  const auto srgb = primitive::srgb_profile();
  std::ofstream(dir / "srgb.icc", std::ios::binary)
      .write(reinterpret_cast<const char*>(srgb.data()), static_cast<std::streamsize>(srgb.size()));
}

// Runs `c` on both paths and compares their head-file frames and ink counts.
void expect_reference_output(JobCase c, const std::filesystem::path& profiles) {
  SCOPED_TRACE(describe(c));
  const auto image = make_image(c);
  ASSERT_TRUE(image);
  c.type = image->color_type();
  const JobOutput fast = run_job(c, image, ProcessingPath::kFast, profiles);
  const JobOutput reference = run_job(c, image, ProcessingPath::kReference, profiles);
  ASSERT_GT(reference.swaths, 0u);
  ASSERT_EQ(reference.ink_counts.size(), reference.swaths);
  EXPECT_EQ(fast.ink_counts, reference.ink_counts);
  std::uint64_t dots = 0;
  for (const auto& swath : reference.ink_counts) {
    for (const auto& count : swath) dots += count.get<std::uint64_t>();
  }
  EXPECT_GT(dots, 0u) << "a job that prints nothing compares nothing";
  for (const char* head : {"H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"}) {
    ASSERT_EQ(fast.frames.count(head), 1u) << head;
    ASSERT_EQ(reference.frames.count(head), 1u) << head;
    EXPECT_TRUE(fast.frames.at(head) == reference.frames.at(head)) << head;
  }
}

TEST(FastPath, GivesTheReferenceHeadFilesAndInkCounts) {
  ScratchDir profiles;
  write_profiles(profiles.path());
  for (const JobCase& c : job_cases()) expect_reference_output(c, profiles.path());
}

class FastPathOnTarget : public ::testing::TestWithParam<tintra3::SimdTarget> {
 protected:
  void SetUp() override {
    previous_ = tintra3::row_kernels().target;
    if (!tintra3::use_row_kernels(GetParam())) {
      GTEST_SKIP() << tintra3::simd_target_name(GetParam())
                   << ": this processor lacks the instructions";
    }
  }
  void TearDown() override { tintra3::use_row_kernels(previous_); }

  tintra3::SimdTarget previous_ = tintra3::SimdTarget::kScalar;
};

TEST_P(FastPathOnTarget, GivesTheReferenceHeadFilesAndInkCounts) {
  ScratchDir profiles;
  write_profiles(profiles.path());
  for (const JobCase& c : job_cases()) expect_reference_output(c, profiles.path());
  for (const JobCase& c : lane_cases()) expect_reference_output(c, profiles.path());
}

INSTANTIATE_TEST_SUITE_P(Targets, FastPathOnTarget, ::testing::ValuesIn(tintra3::kSimdTargets),
                         [](const ::testing::TestParamInfo<tintra3::SimdTarget>& info) {
                           return std::string(tintra3::simd_target_name(info.param));
                         });

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) { return read_file(path); }

// A four-pass job whose head files span many 64 KiB blocks, packed through one pool of 8
// threads (whatever this machine has): the fast path's frames, whose blocks the pool's workers
// compressed, are the reference path's, which the container writer compressed from the head
// files in one LZ4 stream. The fast path writes no head file: its scratch directory held only
// the four frames and metadata.json. And each real head file of the reference job, compressed
// block by block on 8 threads, gives the sequential compressor's frame, which the lz4 command
// turns back into the head file.
TEST(FastPath, EightThreadsPackTheReferenceFrames) {
  const JobCase c{primitive::ColorType::RGB, 400, 300, 4};
  ScratchDir profiles;
  const auto image = make_image(c);
  const JobOutput fast = run_job(c, image, ProcessingPath::kFast, profiles.path(), 8);
  const JobOutput reference = run_job(c, image, ProcessingPath::kReference, profiles.path(), 8);
  EXPECT_EQ(fast.ink_counts, reference.ink_counts);
  EXPECT_EQ(fast.scratch_files, (std::set<std::string>{"H0.bmp.lz4", "H1.bmp.lz4", "H2.bmp.lz4",
                                                       "H3.bmp.lz4", "metadata.json"}));
  ASSERT_EQ(reference.head_files.size(), 4u);
  ScratchDir dir;
  // The job's worker pool, without regions.
  auto made = ThreadPool::create(8);
  ASSERT_TRUE(made.has_value());
  ThreadPool& threads = **made;
  for (const auto& [name, bytes] : reference.head_files) {
    SCOPED_TRACE(name);
    ASSERT_GT(bytes.size(), 8 * 65536u) << "too few blocks to spread";
    ASSERT_EQ(fast.frames.count(name), 1u);
    EXPECT_TRUE(fast.frames.at(name) == reference.frames.at(name));
    const auto input = std::as_bytes(std::span(bytes));
    auto sequential = zorvane::FrameCompressor::create(dir.path() / "sequential.lz4");
    ASSERT_TRUE(sequential && sequential->update(input) && sequential->finish());
    auto parallel = zorvane::ParallelFrameCompressor::create(dir.path() / "parallel.lz4", threads);
    ASSERT_TRUE(parallel && parallel->update(input) && parallel->finish());
    const auto frame = file_bytes(dir.path() / "parallel.lz4");
    EXPECT_TRUE(frame == file_bytes(dir.path() / "sequential.lz4"));
    EXPECT_TRUE(frame == fast.frames.at(name));
    ASSERT_EQ(std::system(("lz4 -d -q -f '" + (dir.path() / "parallel.lz4").string() + "' '" +
                           (dir.path() / "decoded").string() + "'")
                              .c_str()),
              0);
    EXPECT_TRUE(file_bytes(dir.path() / "decoded") == bytes);
  }
  EXPECT_TRUE(threads.shutdown());
}

}  // namespace
}  // namespace engine::velmora
