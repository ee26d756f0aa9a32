// Helpers for the tools tests: job containers made with the real writers (head files through
// the pipeline's BitmapSink, metadata.json through the container library, packed by its
// ContainerWriter) from a dot function that says which inks each nozzle of each swath row
// prints; and the container tests' scratch directory and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../zorvane_container/container_test_support.hpp"
#include "velmora/bitmap_sink.hpp"
#include "velmora/blueprint.hpp"
#include "velmora/region.hpp"
#include "zorvane_container/container_writer.hpp"
#include "zorvane_container/job_metadata.hpp"

namespace zvcontainer::testing {

namespace fs = std::filesystem;

using zorvane::testing::read_file;
using zorvane::testing::write_file;
using ScratchDir = zorvane::testing::TempDir;

inline const std::vector<std::string> kJobEntries = {"metadata.json", "H0.bmp", "H1.bmp", "H2.bmp",
                                                     "H3.bmp"};

struct TestJob {
  std::uint64_t width = 256;        // job width in dots
  std::uint64_t print_height = 20;  // print-raster rows
  std::int32_t passes = 1;
  bool bidirectional = false;
  std::int32_t voffset = 0;
  std::int32_t dpi = 370;
  std::int32_t vdpi = 370;
  // The dot byte (bit k: ink k) at nozzle `j` of row `y` of swath `s`'s image.
  std::function<std::uint8_t(std::uint64_t s, std::uint64_t y, std::size_t j)> dots =
      [](std::uint64_t, std::uint64_t, std::size_t) { return std::uint8_t{0}; };
};

// Writes metadata.json and the four head files of `job` into `dir`; returns the blueprint.
inline engine::velmora::Blueprint write_job_files(const fs::path& dir, const TestJob& job) {
  const auto blueprint =
      engine::velmora::Blueprint::create(static_cast<std::uint32_t>(job.passes), job.width,
                                         job.print_height, job.bidirectional, job.voffset);
  auto sink = engine::velmora::BitmapSink::create(dir, blueprint.height());
  EXPECT_TRUE(sink.has_value());
  zorvane::SwathRecords records;
  for (std::uint64_t s = 0; s < blueprint.swath_count(); ++s) {
    auto region = engine::velmora::Region::create(s, 0, 0, blueprint.height());
    zorvane::SwathRecord& record = records[s];
    record.processing_millis = 3 + s;
    for (std::uint64_t y = 0; y < blueprint.height(); ++y) {
      for (std::size_t j = 0; j < engine::velmora::kHeadNozzles; ++j) {
        const std::uint8_t dot = job.dots(s, y, j);
        region.dots.set(j, y, dot);
        for (unsigned k = 0; k < 4; ++k) record.ink_counts[k] += (dot >> k) & 1u;
      }
    }
    EXPECT_TRUE(sink->begin_swath().has_value());
    EXPECT_TRUE(sink->write_region(region).has_value());
  }
  EXPECT_TRUE(sink->flush().has_value());
  zorvane::JobDescription description{dir / "job.zvc", job.width,  blueprint.height(), job.dpi,
                                      job.vdpi,        job.passes, job.bidirectional};
  auto metadata = zorvane::JobMetadata::build(description, records);
  EXPECT_TRUE(metadata.has_value());
  EXPECT_TRUE(zorvane::write_metadata_json(dir, *metadata).has_value());
  return blueprint;
}

// Packs the files `names` of `dir` into the container `out`.
inline void pack(const fs::path& dir, const fs::path& out,
                 const std::vector<std::string>& names = kJobEntries) {
  auto written = zorvane::ContainerWriter().write(dir, names, out);
  ASSERT_TRUE(written.has_value()) << written.error().text;
}

// A complete job container at `dir`/job.zvc, its files in `dir`/files.
inline fs::path write_job_container(const fs::path& dir, const TestJob& job) {
  const fs::path files = dir / "files";
  fs::create_directories(files);
  write_job_files(files, job);
  const fs::path out = dir / "job.zvc";
  pack(files, out);
  return out;
}

}  // namespace zvcontainer::testing
