/*
 * Builds the metadata document of a job from a fixed description and fixed swath records, then
 * checks it as an object, as compact JSON text and as the file metadata.json on disk. The build
 * step refuses bad paths, clocks and swath numbering, serialization refuses text that is not
 * UTF-8, and writing reports the system's error. Failures come back as values with a kind, so the
 * tests look at has_value() before they read a result. The sample helpers supply the shared input,
 * and tests change a copy of it or the built document to reach a special case.
 */
#include "zorvane_container/job_metadata.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "container_test_support.hpp"
#include "zorvane_container/uuid.hpp"

namespace zorvane {
namespace {

using namespace zorvane::testing;
using engine::RuntimeError;
using std::chrono::system_clock;

// The first digit of the third group must be 4 (the version), and that of the fourth must be 8, 9,
// a or b (the variant's two top bits, 10). Upper-case digits do not match.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The -1 must reach the document unchanged as x_dpi, while vdpi becomes y_dpi. The path has a
// directory and a space, so that the filename member shows only the last component, space kept.
JobDescription sample_job() {
  return {.output_path = "/some/dir/print job.zv",
          .width = 1290,
          .height = 4433,
          .dpi = -1,
          .vdpi = 740,
          .passes = 2,
          .bidirectional = true};
}

// Record 1 is put in before record 0, yet the expected documents list swath 0 first: order follows
// the index. The last count, 18446744073709551615, is the largest 64-bit unsigned value and would
// be changed by a signed or floating-point conversion.
SwathRecords sample_records() {
  SwathRecords records;
  records[1] = {.start = {}, .processing_millis = 7, .ink_counts = {5, 6, 7, 8}};
  records[0] = {
      .start = {}, .processing_millis = 12, .ink_counts = {1, 0, 3, 18446744073709551615u}};
  return records;
}

TEST(JobMetadataTest, CompactDocumentWithMembersInOrder) {
  // The timestamp is in whole seconds and drops the rest: 1700000000999 ms gives 1700000000, where
  // rounding would give 1700000001.
  const auto now = system_clock::time_point(std::chrono::milliseconds(1700000000999));
  auto metadata = JobMetadata::build(sample_job(), sample_records(), now);
  ASSERT_TRUE(metadata.has_value());
  metadata->uuid = "00000000-0000-4000-8000-000000000000";  // the one random member
  auto text = metadata->serialize();
  ASSERT_TRUE(text.has_value());
  // Compared as text, not as parsed JSON, because member order and the absence of spaces are part
  // of what is checked.
  EXPECT_EQ(*text,
            R"({"uuid":"00000000-0000-4000-8000-000000000000","timestamp":1700000000,)"
            R"("version":"0.0.1","filetype":"Hbmp","filename":"print job.zv","width":1290,)"
            R"("height":4433,"x_dpi":-1,"y_dpi":740,"pass_count":2,"swath_count":2,"bitsize":1,)"
            R"("bidirectional":true,"swaths":[{"ink_counts":[1,0,3,18446744073709551615],)"
            R"("processing_millis":12},{"ink_counts":[5,6,7,8],"processing_millis":7}],)"
            R"("engine_metadata":{"build_id":"000","version":"0.6.5"}})");
}

TEST(JobMetadataTest, NoSwathsGivesEmptyArray) {
  JobDescription job = sample_job();
  job.output_path = "relative.zv";
  auto metadata = JobMetadata::build(job, {});
  ASSERT_TRUE(metadata.has_value());
  const nlohmann::ordered_json json = metadata->to_json();
  EXPECT_EQ(json["swath_count"], 0);
  // An empty list must still be an array; a JSON value that was never filled would dump as null.
  EXPECT_EQ(json["swaths"].dump(), "[]");
  EXPECT_EQ(json["filename"], "relative.zv");
}

TEST(JobMetadataTest, EveryDocumentHasANewVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto metadata = JobMetadata::build(sample_job(), {});
    ASSERT_TRUE(metadata.has_value());
    EXPECT_TRUE(std::regex_match(metadata->uuid, kUuidV4)) << metadata->uuid;
    // The set drops duplicates, so a single repeated UUID would leave fewer than 50 entries.
    seen.insert(metadata->uuid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Only six bits are overwritten. In the second input byte 6 goes from cd to 4d and byte 8 from 01
// to 81; with all ones they become 4f and bf.
TEST(JobMetadataTest, UuidFormatSetsVersionAndVariant) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67,
                            0x89, 0xab, 0xcd, 0xef}),
            "01234567-89ab-4def-8123-456789abcdef");
}

TEST(JobMetadataTest, DocumentsThatCannotBeFormedAreErrors) {
  struct Case {
    std::string what;
    std::string output_path;
    SwathRecords records;
    system_clock::time_point now;
    RuntimeError::Kind kind;
  };
  // Two records with indices 0 and 2: the count alone looks right, but index 1 has no record.
  SwathRecords gap;
  gap[0] = {};
  gap[2] = {};
  const auto now = system_clock::now();
  const std::vector<Case> cases = {
      {"directory path", "/some/dir/", {}, now, RuntimeError::Kind::InvalidParameters},
      {"empty path", "", {}, now, RuntimeError::Kind::InvalidParameters},
      {"parent reference", "/some/dir/..", {}, now, RuntimeError::Kind::InvalidParameters},
      {"clock before 1970",
       "/a/b.zv",
       {},
       system_clock::time_point(std::chrono::seconds(-5)),
       RuntimeError::Kind::InvalidSystemClock},
      {"swath index missing", "/a/b.zv", gap, now, RuntimeError::Kind::ProcessingFailed},
  };
  for (const Case& c : cases) {
    JobDescription job = sample_job();
    job.output_path = c.output_path;
    auto metadata = JobMetadata::build(job, c.records, c.now);
    ASSERT_FALSE(metadata.has_value()) << c.what;
    EXPECT_EQ(metadata.error().kind, c.kind) << c.what;
  }
}

// The bytes ff and fe occur in no UTF-8 text. A path may hold them, so build() accepts the job and
// the error appears only when the document is turned into text.
TEST(JobMetadataTest, TextThatIsNotUtf8CannotBeSerialized) {
  JobDescription job = sample_job();
  job.output_path = "/a/\xff\xfe.zv";
  auto metadata = JobMetadata::build(job, {});
  ASSERT_TRUE(metadata.has_value());
  auto text = metadata->serialize();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, RuntimeError::Kind::JsonSerializationFailed);
}

TEST(JobMetadataTest, StatisticsHoldOneObjectPerSwath) {
  auto metadata = JobMetadata::build(sample_job(), sample_records());
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(swath_statistics(metadata->swaths).dump(),
            R"([{"ink_counts":[1,0,3,18446744073709551615],"processing_millis":12},)"
            R"({"ink_counts":[5,6,7,8],"processing_millis":7}])");
  EXPECT_EQ(swath_statistics({}).dump(), "[]");
}

TEST(JobMetadataTest, WritesMetadataJsonAndReplacesAnOldOne) {
  TempDir dir;
  // The old file is longer than the new document, so a write that did not cut it off would leave a
  // tail of x and fail the comparison.
  write_file(dir / "metadata.json", std::string(10000, 'x'));
  auto metadata = JobMetadata::build(sample_job(), sample_records());
  ASSERT_TRUE(metadata.has_value());
  ASSERT_TRUE(write_metadata_json(dir.path(), *metadata).has_value());
  const std::string text = read_file(dir / "metadata.json");
  EXPECT_EQ(text, *metadata->serialize());
  EXPECT_EQ(nlohmann::ordered_json::parse(text)["filename"], "print job.zv");
}

TEST(JobMetadataTest, UnwritableDirectoryIsAnIoError) {
  TempDir dir;
  auto metadata = JobMetadata::build(sample_job(), {});
  ASSERT_TRUE(metadata.has_value());
  auto written = write_metadata_json(dir / "missing", *metadata);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), RuntimeError::io_error("No such file or directory (os error 2)"));

  TmpfsMount full(4);
  // The missing-directory checks above have already run by now; a skip here gives up only the
  // full-disk part.
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << full.error();
  write_file(full.path() / "filler", random_bytes(4096, 1));
  // Makes the document longer than 8192 bytes, so that it cannot fit beside the filler and the
  // write runs out of space.
  metadata->filetype = std::string(8192, 'H');
  written = write_metadata_json(full.path(), *metadata);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), RuntimeError::io_error("No space left on device (os error 28)"));
  EXPECT_FALSE(fs::exists(full.path() / "metadata.json"));  // no half document left behind
}

}  // namespace
}  // namespace zorvane
