// verify on job containers made by the real writers: a good job passes every check, and jobs
// whose files disagree with each other fail the check that covers the disagreement.
#include "zvcontainer/verify.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools_test_support.hpp"

namespace zvcontainer {
namespace {

using testing::ScratchDir;
using testing::TestJob;

// The source is moved into verify, so the checks read the packed container from disk and not the
// loose files it was made from.
VerifyReport verify_file(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  EXPECT_TRUE(source.has_value());
  return verify(std::move(*source));
}

// Joins the failed findings as "subject: text" lines, and is empty when all of them hold. It
// serves as the failure message of the tests and as searchable text, which is why a search can
// start with a subject such as "entries: ".
std::string failures(const VerifyReport& report) {
  std::string text;
  for (const Finding& f : report.findings) {
    if (!f.ok) text += f.subject + ": " + f.text + "\n";
  }
  return text;
}

TestJob striped_job() {
  TestJob job;
  job.width = 300;  // three swaths, the last one partly beyond the job width
  job.dots = [](std::uint64_t s, std::uint64_t y, std::size_t j) {
    // In a single pass swath s starts at dot 128 * s, so in swath 2 nozzle 43 prints dot 299, the
    // last of the job, and nozzles 44 to 127 stay blank.
    if (128 * s + j >= 300) return std::uint8_t{0};
    // Each printing nozzle gets exactly one ink, which changes every 8 nozzles and shifts by one
    // with each row: nozzle 9 in row 2 gives (1 + 2) % 4 = 3, so the byte is 0x08. A full swath
    // row thus has 32 dots of each ink, and 20 rows have 640, the number the ink count case
    // expects.
    return static_cast<std::uint8_t>(1u << ((j / 8 + y) % 4));
  };
  return job;
}

TEST(VerifyTest, AGoodJobPassesEveryCheck) {
  // The pass count changes the swath layout but not the number of findings, which follows the five
  // entries and four heads.
  for (std::int32_t passes : {1, 2, 8}) {
    ScratchDir dir;
    TestJob job = striped_job();
    job.passes = passes;
    const VerifyReport report = verify_file(testing::write_job_container(dir.path(), job));
    EXPECT_TRUE(report.ok()) << failures(report);
    // container, entries, metadata.json, geometry, five frames, four head files
    EXPECT_EQ(report.findings.size(), 13u);
  }
}

// Builds the job's files, lets `change` alter them, packs them and verifies.
VerifyReport verify_changed(const std::function<void(const std::filesystem::path&)>& change,
                            std::vector<std::string> names = testing::kJobEntries) {
  ScratchDir dir;
  testing::write_job_files(dir.path(), striped_job());
  // The change comes after the files are written and before they are packed, so the container
  // itself is well formed and only its contents disagree.
  change(dir.path());
  testing::pack(dir.path(), dir / "job.zvc", names);
  return verify_file(dir / "job.zvc");
}

void edit_metadata(const std::filesystem::path& dir,
                   const std::function<void(nlohmann::ordered_json&)>& edit) {
  // An ordered_json keeps the members in file order; the default json type would sort them by
  // name, and the member order check would then fail in every case that uses this helper.
  auto document = nlohmann::ordered_json::parse(testing::read_file(dir / "metadata.json"));
  edit(document);
  testing::write_file(dir / "metadata.json", document.dump());
}

// Overwrites one byte and keeps the file's length; `at` must lie inside the file.
void poke(const std::filesystem::path& file, std::size_t at, std::uint8_t value) {
  std::string bytes = testing::read_file(file);
  bytes[at] = static_cast<char>(value);
  testing::write_file(file, bytes);
}

TEST(VerifyTest, DisagreementsBetweenTheFilesFailTheirCheck) {
  // A 62-byte header and 20 rows of 64 bytes make 1342, so image 1 starts at byte 1342 and its
  // height field at 1342 + 22 = 1364.
  const std::size_t image = 62 + 64 * 20;  // bytes per head image of this job
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;
    std::string subject;
    std::string message;
  } cases[] = {
      {"ink count",
       [](auto& dir) { edit_metadata(dir, [](auto& m) { m["swaths"][1]["ink_counts"][2] = 1; }); },
       "H0.bmp (yellow)", "image 1 has 640 yellow dots, metadata.json records 1 for swath 1"},
      {"swath count",
       [](auto& dir) {
         edit_metadata(dir, [](auto& m) {
           m["swath_count"] = 4;
           // The list grows with the count, so the two agree and only the job's width contradicts
           // them.
           m["swaths"].push_back(m["swaths"][0]);
         });
       },
       "geometry",
       "member `swath_count`: expected 3, the swaths of a job 300 dots wide in 1 "
       "pass, found 4"},
      {"pass count", [](auto& dir) { edit_metadata(dir, [](auto& m) { m["pass_count"] = 3; }); },
       "geometry",
       "metadata.json: the pipeline cannot lay out this job: passes must be 1, 2, 4, 8, 16, 32 or "
       "64, not 3"},
      {"member order",
       [](auto& dir) {
         edit_metadata(dir, [](auto& m) {
           // The value is copied before the erase destroys it. Adding it again puts it last, and
           // `height` moves up into its position.
           const auto width = m["width"];
           m.erase("width");
           m["width"] = width;
         });
       },
       "metadata.json", "member `width`: expected it in position 6, found `height` there"},
      {"member type", [](auto& dir) { edit_metadata(dir, [](auto& m) { m["pass_count"] = "1"; }); },
       "metadata.json",
       "member `pass_count`: expected a signed 32-bit integer, found the string \"1\""},
      {"not JSON", [](auto& dir) { testing::write_file(dir / "metadata.json", "{\"uuid\":"); },
       "metadata.json", "byte 8 of its content: expected JSON"},
      {"BMP height", [&](auto& dir) { poke(dir / "H2.bmp", image + 22, 19); }, "H2.bmp (magenta)",
       "byte 1364 of its content: image 1: expected the BMP height to be 20 (0x14), "
       "found 19 (0x13)"},
      {"BMP palette", [&](auto& dir) { poke(dir / "H3.bmp", 58, 1); }, "H3.bmp (black)",
       "byte 58 of its content: image 0: expected the BMP palette entry 1"},
      {"padding", [&](auto& dir) { poke(dir / "H1.bmp", 62 + 64 * 3 + 20, 0x80); }, "H1.bmp (cyan)",
       "byte 274 of its content: image 0, row 3: expected 0 beyond nozzle 127"},
      {"short head file",
       [&](auto& dir) {
         std::string bytes = testing::read_file(dir / "H0.bmp");
         // Cuts the last row off image 2, leaving the images before it whole.
         testing::write_file(dir / "H0.bmp", bytes.substr(0, bytes.size() - 64));
       },
       "H0.bmp (yellow)", "expected image 2 to be 1342 bytes long"},
      {"one image too many",
       [&](auto& dir) {
         std::string bytes = testing::read_file(dir / "H3.bmp");
         // The extra image is a copy of image 0, so its header is valid and the number of images
         // is what is wrong.
         testing::write_file(dir / "H3.bmp", bytes + bytes.substr(0, image));
       },
       "H3.bmp (black)", "expected 3 images, one per swath as metadata.json says, found 4"},
  };
  for (const Case& c : cases) {
    const VerifyReport report = verify_changed(c.change);
    EXPECT_FALSE(report.ok()) << c.name;
    // One change can upset several checks; the first failed finding is the one compared.
    const auto failed = std::ranges::find_if(report.findings, [](auto& f) { return !f.ok; });
    ASSERT_NE(failed, report.findings.end()) << c.name;
    EXPECT_EQ(failed->subject, c.subject) << c.name << ": " << failed->text;
    EXPECT_NE(failed->text.find(c.message), std::string::npos) << c.name << ": " << failed->text;
  }
}

TEST(VerifyTest, EntriesOfAJobAreAllThereInOrder) {
  // H3.bmp is still written to the directory but not named for packing, so the container lacks it.
  const VerifyReport missing =
      verify_changed([](auto&) {}, {"metadata.json", "H0.bmp", "H1.bmp", "H2.bmp"});
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(failures(missing).find("entries: expected metadata.json, H0.bmp, H1.bmp, H2.bmp, "
                                   "H3.bmp in this order, found metadata.json, H0.bmp, H1.bmp, "
                                   "H2.bmp"),
            std::string::npos)
      << failures(missing);
  const VerifyReport reordered =
      verify_changed([](auto&) {}, {"H0.bmp", "metadata.json", "H1.bmp", "H2.bmp", "H3.bmp"});
  EXPECT_FALSE(reordered.ok());
  // Every other check still holds.
  EXPECT_EQ(std::ranges::count_if(reordered.findings, [](auto& f) { return !f.ok; }), 1);
}

}  // namespace
}  // namespace zvcontainer
