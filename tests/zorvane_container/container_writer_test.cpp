#include "zorvane_container/container_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <map>
#include <stop_token>

#include "container_test_support.hpp"

namespace zorvane {
namespace {

using namespace zorvane::testing;
using engine::RuntimeError;

const std::vector<std::string> kJobEntries = {"metadata.json", "H0.bmp", "H1.bmp", "H2.bmp",
                                              "H3.bmp"};

// The five files of a job: a small JSON document, a multi-block sparse head file, an empty
// head file (a job without dots for that ink), a random one (incompressible) and a short one.
void write_job_files(const fs::path& dir) {
  write_file(dir / "metadata.json", R"({"uuid":"x","swaths":[]})");
  write_file(dir / "H0.bmp", sparse_bitmap(700 * 1024 + 123, 1));
  write_file(dir / "H1.bmp", "");
  write_file(dir / "H2.bmp", random_bytes(150 * 1024, 2));
  write_file(dir / "H3.bmp", sparse_bitmap(9000, 3));
}

class ContainerWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fs::create_directory(source_ / "job");
    write_job_files(source_ / "job");
  }
  std::expected<void, RuntimeError> write(const fs::path& output,
                                          const std::vector<std::string>& names = kJobEntries) {
    return ContainerWriter(GetParam()).write(source_ / "job", names, output);
  }

  TempDir source_;
  TempDir out_;
};

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamedTemporary, ContainerWriterTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST_P(ContainerWriterTest, LayoutFramesAndIndex) {
  const fs::path output = out_ / "job.zv";
  ASSERT_TRUE(write(output).has_value());
  EXPECT_EQ(list_dir(out_.path()), std::set<std::string>{"job.zv"});  // no leftovers

  const std::string file = read_file(output);
  const Layout layout = parse_container(file, kJobEntries.size());
  EXPECT_EQ(layout.header, "zvcontainer 0.3.0");
  EXPECT_EQ(layout.marker, "zorvane");
  EXPECT_EQ(layout.index_version, "0.3.0");
  EXPECT_EQ(file.size() - layout.index_offset, 178u);  // 21 + 5 × 24 + 13 + 4 × 6

  // Frames back to back from offset 17; the last ends where the marker begins.
  ASSERT_EQ(layout.frames.front().offset, 17u);
  for (std::size_t i = 1; i < layout.frames.size(); ++i) {
    EXPECT_EQ(layout.frames[i].offset, layout.frames[i - 1].offset + layout.frames[i - 1].length);
  }
  EXPECT_EQ(layout.marker_offset, layout.frames.back().offset + layout.frames.back().length);

  // Linked blocks, content checksum, no block checksum, no content size, no dictionary id,
  // 64 KB blocks.
  for (const Frame& frame : layout.frames) {
    EXPECT_EQ(frame.flg, 0x44) << "frame at " << frame.offset;
    EXPECT_EQ(frame.bd, 0x40) << "frame at " << frame.offset;
  }
  EXPECT_EQ(layout.frames[1].blocks, 11u);  // 700 KiB + 123 bytes in 64 KiB blocks
  EXPECT_EQ(layout.frames[2].blocks, 0u);   // the empty entry

  // Every entry is named once with the position and size of its frame.
  ASSERT_EQ(layout.index.size(), kJobEntries.size());
  for (std::size_t i = 0; i < kJobEntries.size(); ++i) {
    auto record = std::find_if(layout.index.begin(), layout.index.end(),
                               [&](const IndexRecord& r) { return r.name == kJobEntries[i]; });
    ASSERT_NE(record, layout.index.end()) << kJobEntries[i];
    EXPECT_EQ(record->offset, layout.frames[i].offset) << kJobEntries[i];
    EXPECT_EQ(record->length, layout.frames[i].length) << kJobEntries[i];
  }
}

TEST_P(ContainerWriterTest, LZ4CommandRestoresEveryEntry) {
  if (!have_lz4_command()) GTEST_SKIP() << "the lz4 command is not installed";
  const fs::path output = out_ / "job.zv";
  ASSERT_TRUE(write(output).has_value());
  const std::string file = read_file(output);
  const Layout layout = parse_container(file, kJobEntries.size());

  for (const IndexRecord& record : layout.index) {
    const fs::path frame_file = out_ / (record.name + ".lz4");
    write_file(frame_file, file.substr(record.offset, record.length));
    auto decoded = lz4_decode(frame_file);
    ASSERT_TRUE(decoded.has_value()) << record.name;
    EXPECT_TRUE(*decoded == read_file(source_ / "job" / record.name)) << record.name;

    // The decoder checks the content checksum: a wrong checksum is refused.
    if (record.name == "H0.bmp") {
      std::string damaged = file.substr(record.offset, record.length);
      damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
      write_file(frame_file, damaged);
      EXPECT_FALSE(lz4_decode(frame_file).has_value());
    }
  }
}

TEST_P(ContainerWriterTest, SameFilesGiveSameBytesAndOldFileIsReplaced) {
  const fs::path first = out_ / "a.zv";
  const fs::path second = out_ / "b.zv";
  write_file(second, "an earlier, unrelated file");
  ASSERT_TRUE(write(first).has_value());
  ASSERT_TRUE(write(second).has_value());
  EXPECT_TRUE(read_file(first) == read_file(second));
  EXPECT_EQ(list_dir(out_.path()), (std::set<std::string>{"a.zv", "b.zv"}));
}

TEST_P(ContainerWriterTest, NoEntriesGivesHeaderMarkerAndEmptyIndex) {
  const fs::path output = out_ / "empty.zv";
  ASSERT_TRUE(write(output, {}).has_value());
  const std::string file = read_file(output);
  EXPECT_EQ(file.size(), 17u + 7u + 21u);
  const Layout layout = parse_container(file, 0);
  EXPECT_EQ(layout.marker_offset, 17u);
  EXPECT_TRUE(layout.index.empty());
}

TEST_P(ContainerWriterTest, NewFileHasPermissionsOfTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    const mode_t previous = ::umask(mask);
    const fs::path output = out_ / ("mask" + std::to_string(mask) + ".zv");
    auto written = write(output);
    ::umask(previous);
    ASSERT_TRUE(written.has_value());
    struct stat st;
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "umask " << std::oct << mask;
  }
}

// Every failure returns the system's text after the path it concerns and leaves the output
// directory as it was: no partial file, no temporary, and an earlier file at the output path
// unchanged.
TEST_P(ContainerWriterTest, FailuresLeaveNoFileAndKeepTheEarlierOne) {
  struct Case {
    std::string what;
    std::vector<std::string> names;
    std::string output_name;
    RuntimeError expected;
  };
  fs::create_directory(out_ / "a_directory");
  const std::string job = (source_ / "job").string();
  const std::string out = out_.path().string();
  const std::vector<Case> cases = {
      {"missing entry file",
       {"metadata.json", "H0.bmp", "H9.bmp"},
       "job.zv",
       RuntimeError::io_error(job +
                              "/H9.bmp: cannot read: No such file or directory (os error 2)")},
      {"entry that is a directory",
       {"H0.bmp", "."},
       "job.zv",
       RuntimeError::io_error(job + "/.: cannot read: Is a directory (os error 21)")},
      {"duplicate entry",
       {"H0.bmp", "H1.bmp", "H0.bmp"},
       "job.zv",
       RuntimeError::invalid_parameters("duplicate container entry \"H0.bmp\"")},
      {"missing output directory", kJobEntries, "no/such/dir/job.zv",
       RuntimeError::io_error(out + "/no/such/dir/job.zv: cannot create: No such file or "
                                    "directory (os error 2)")},
      {"output path is a directory", kJobEntries, "a_directory",
       RuntimeError::io_error(out + "/a_directory: cannot create: Is a directory (os error 21)")},
  };
  const std::string earlier = "the container of an earlier job";
  write_file(out_ / "job.zv", earlier);
  const std::set<std::string> before = list_dir(out_.path());
  for (const Case& c : cases) {
    auto written = write(out_ / c.output_name, c.names);
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error(), c.expected) << c.what << ": " << written.error().text;
    EXPECT_EQ(list_dir(out_.path()), before) << c.what;
    EXPECT_EQ(read_file(out_ / "job.zv"), earlier) << c.what;
  }
}

TEST_P(ContainerWriterTest, AStopEndsTheWriteAndKeepsTheEarlierFile) {
  const std::string earlier = "the container of an earlier job";
  write_file(out_ / "job.zv", earlier);
  std::stop_source stop;
  stop.request_stop();
  // The head files as streamed frames and as files to compress: both paths stop.
  const std::map<std::string, fs::path> ready = {{"H2.bmp", source_ / "job" / "H2.bmp"}};
  for (const auto& frames : {std::map<std::string, fs::path>{}, ready}) {
    auto written = ContainerWriter(GetParam(), stop.get_token())
                       .write(source_ / "job", kJobEntries, out_ / "job.zv", frames);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), RuntimeError::cancelled());
    EXPECT_EQ(list_dir(out_.path()), std::set<std::string>{"job.zv"});
    EXPECT_EQ(read_file(out_ / "job.zv"), earlier);
  }
}

TEST_P(ContainerWriterTest, BeforeCommitDecidesWhetherTheFinishedContainerGoesInPlace) {
  const std::string earlier = "the container of an earlier job";
  write_file(out_ / "job.zv", earlier);
  int asked = 0;
  // A stop that came first: nothing is put in place, as for any stop.
  auto refused = ContainerWriter(GetParam(), {}, [&] {
                   ++asked;
                   return false;
                 }).write(source_ / "job", kJobEntries, out_ / "job.zv");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), RuntimeError::cancelled());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(list_dir(out_.path()), std::set<std::string>{"job.zv"});
  EXPECT_EQ(read_file(out_ / "job.zv"), earlier);

  // Past the point: the container goes in place, even with a stop requested after the question.
  std::stop_source stop;
  ASSERT_TRUE(ContainerWriter(GetParam(), stop.get_token(),
                              [&] {
                                ++asked;
                                return stop.request_stop();
                              })
                  .write(source_ / "job", kJobEntries, out_ / "job.zv")
                  .has_value());
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(write(out_ / "reference.zv").has_value());
  EXPECT_EQ(read_file(out_ / "job.zv"), read_file(out_ / "reference.zv"));
}

TEST_P(ContainerWriterTest, OutputPathWithoutFileNameIsRefused) {
  auto written = write(out_.path().string() + "/");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, RuntimeError::Kind::InvalidParameters);
  EXPECT_TRUE(list_dir(out_.path()).empty());
}

// The tests run as root, which ignores permission bits; a full or read-only file system has
// to be a real tmpfs mount.
TEST_P(ContainerWriterTest, FullFileSystemLeavesEarlierFileIntact) {
  TmpfsMount tmpfs(64);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  const fs::path output = tmpfs.path() / "job.zv";
  ASSERT_TRUE(
      ContainerWriter(GetParam())
          .write(source_ / "job", std::vector<std::string>{"metadata.json", "H3.bmp"}, output)
          .has_value());
  const std::string earlier = read_file(output);

  // 150 KiB of random bytes do not fit; compressed here, the entries count at LZ4's best ratio
  // before the writing, so the file system fills up as the container is written.
  auto written = write(output);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(),
            RuntimeError::io_error(output.string() + ": cannot write: No space left on device "
                                                     "(os error 28)"));
  EXPECT_EQ(list_dir(tmpfs.path()), std::set<std::string>{"job.zv"});
  EXPECT_TRUE(read_file(output) == earlier);
  EXPECT_TRUE(write(output, {"metadata.json", "H3.bmp"}).has_value());  // the space is back
}

TEST_P(ContainerWriterTest, ReadOnlyFileSystemIsAnError) {
  TmpfsMount tmpfs(1024);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  write_file(tmpfs.path() / "job.zv", "earlier");
  ASSERT_TRUE(tmpfs.remount_read_only());
  auto written = write(tmpfs.path() / "job.zv");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(),
            RuntimeError::io_error((tmpfs.path() / "job.zv").string() +
                                   ": cannot create: Read-only file system (os error 30)"));
  EXPECT_EQ(read_file(tmpfs.path() / "job.zv"), "earlier");
  EXPECT_EQ(list_dir(tmpfs.path()), std::set<std::string>{"job.zv"});
}

// Finished frames that cannot fit in the output's file system are refused before a byte is
// written, with the path, the least the container takes and the space there is; a container
// that fits is still written there.
TEST_P(ContainerWriterTest, FramesThatCannotFitAreRefusedBeforeWriting) {
  TmpfsMount tmpfs(64);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  const fs::path output = tmpfs.path() / "job.zv";
  write_file(output, "earlier");
  // H2's frame as a finished frame: 150 KiB that count at their size.
  const std::map<std::string, fs::path> ready = {{"H2.bmp", source_ / "job" / "H2.bmp"}};
  // Header 17, marker 7, index 21 + 5 × 24 + 13 + 4 × 6; the frame as it is; the other
  // entries at 1/255 of their size.
  const std::uint64_t least = 17 + 7 + 178 + 150 * 1024 +
                              fs::file_size(source_ / "job" / "metadata.json") / 255 +
                              (700 * 1024 + 123) / 255 + 0 + 9000 / 255;
  EXPECT_EQ(ContainerWriter::least_container_bytes(source_ / "job", kJobEntries, ready), least);
  const std::uint64_t free_before = fs::space(tmpfs.path()).available;
  ASSERT_LT(free_before, least);

  auto written = ContainerWriter(GetParam()).write(source_ / "job", kJobEntries, output, ready);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(),
            RuntimeError::io_error(output.string() + ": the container needs at least " +
                                   std::to_string(least) + " bytes, only " +
                                   std::to_string(free_before) + " are free"));
  EXPECT_EQ(fs::space(tmpfs.path()).available, free_before);
  EXPECT_EQ(list_dir(tmpfs.path()), std::set<std::string>{"job.zv"});
  EXPECT_EQ(read_file(output), "earlier");
  EXPECT_TRUE(write(output, {"metadata.json", "H3.bmp"}).has_value());
}

// A writer killed in the middle of an entry (here: one fed through a FIFO) leaves nothing named
// behind, and the earlier file at the output path stays as it was.
// The least frame bytes: the sum of each entry's size ÷ 255, saturating; and a lower bound of
// what the writer really makes, even of the most compressible entries (zeros), whose frames and
// container are checked against it entry by entry.
TEST(ContainerWriterLeastBytesTest, IsALowerBoundOfEveryFrameAndOfTheContainer) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Sum {
    std::vector<std::uint64_t> entries;
    std::uint64_t least;
  };
  const Sum sums[] = {
      {{}, 0},
      {{0, 254}, 0},
      {{255, 509, 510}, 1 + 1 + 2},
      {{kMax}, kMax / 255},
      {std::vector<std::uint64_t>(300, kMax), kMax},  // saturates
  };
  for (const Sum& sum : sums) {
    EXPECT_EQ(ContainerWriter::least_frame_bytes(sum.entries), sum.least) << sum.entries.size();
  }

  TempDir dir;
  const std::vector<std::uint64_t> sizes = {0, 254, 255, 8192, 65536, 65537, 1 << 20, 3 << 20};
  std::vector<std::string> names;
  for (const std::uint64_t size : sizes) {
    names.push_back("zeros" + std::to_string(size));
    write_file(dir / names.back(), std::string(size, '\0'));
  }
  names.push_back("random");
  write_file(dir / names.back(), random_bytes(100000, 1));
  std::vector<std::uint64_t> entry_sizes = sizes;
  entry_sizes.push_back(100000);

  ASSERT_TRUE(ContainerWriter().write(dir.path(), names, dir / "out.zv"));
  const std::string container = read_file(dir / "out.zv");
  const Layout layout = parse_container(container, names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_GE(layout.frames[i].length, ContainerWriter::least_frame_bytes({&entry_sizes[i], 1}))
        << names[i];
  }
  EXPECT_GE(container.size(), ContainerWriter::least_frame_bytes(entry_sizes));
  EXPECT_GE(container.size(), ContainerWriter::least_container_bytes(dir.path(), names, {}));
  // With every frame finished, the least is the container's size: only the index's records and
  // the frames' bytes make it.
  std::map<std::string, fs::path> frames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path frame = dir / (names[i] + ".frame");
    write_file(frame, container.substr(layout.frames[i].offset, layout.frames[i].length));
    frames.emplace(names[i], frame);
  }
  EXPECT_EQ(ContainerWriter::least_container_bytes(dir.path(), names, frames), container.size());
  EXPECT_EQ(ContainerWriter::least_container_bytes(dir.path(), {}, {}), 17u + 7u + 21u);
}

TEST(ContainerWriterKilledTest, KilledMidWriteLeavesNoFile) {
  TempDir source;
  TempDir out;
  write_file(source / "metadata.json", "{}");
  ASSERT_EQ(::mkfifo((source / "H0.bmp").c_str(), 0600), 0);
  write_file(out / "job.zv", "earlier");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto written = ContainerWriter().write(
        source.path(), std::vector<std::string>{"metadata.json", "H0.bmp"}, out / "job.zv");
    ::_exit(written ? 0 : 1);
  }
  // Wait (at most 10 s) for the writer to open the FIFO; a writer that ended early fails here.
  int fifo = -1;
  for (int attempt = 0; attempt < 1000 && fifo < 0; ++attempt) {
    fifo = ::open((source / "H0.bmp").c_str(), O_WRONLY | O_NONBLOCK);
    if (fifo < 0) ::usleep(10000);
  }
  bool fed = fifo >= 0 && ::fcntl(fifo, F_SETFL, 0) == 0;
  // A writer that stops reading must fail the test, not end it with SIGPIPE.
  const auto previous_handler = ::signal(SIGPIPE, SIG_IGN);
  const std::string chunk = sparse_bitmap(1 << 20, 4);
  for (int i = 0; fed && i < 4; ++i) {
    fed = ::write(fifo, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  }
  ::signal(SIGPIPE, previous_handler);
  EXPECT_TRUE(fed) << "the writer did not read its entry";
  EXPECT_EQ(list_dir(out.path()), std::set<std::string>{"job.zv"});  // mid-write
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (fifo >= 0) ::close(fifo);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(list_dir(out.path()), std::set<std::string>{"job.zv"});
  EXPECT_EQ(read_file(out / "job.zv"), "earlier");
}

}  // namespace
}  // namespace zorvane
