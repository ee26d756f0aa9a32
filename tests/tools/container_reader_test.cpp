// The container reader against containers made by the real writer, and against damaged copies
// of one: each fault is reported with the byte where it lies and what was expected there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "tools_test_support.hpp"
#include "zorvane_container/container_index.hpp"
#include "zvcontainer/container.hpp"
#include "zvcontainer/verify.hpp"

namespace zvcontainer {
namespace {

using testing::ScratchDir;
using testing::TestJob;

// Reads eight bytes as a little-endian number, starting from the highest: 2C 01 followed by six
// zeros gives 300. The cast to unsigned char keeps bytes from 80 up from being sign-extended into
// the higher bits.
std::uint64_t load_u64(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The inverse of load_u64. It overwrites eight bytes in place, so the string keeps its size and
// the positions worked out from the good container still hold in the damaged copy.
void store_u64(std::string& bytes, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The index records of a job container, read straight from its last 178 bytes.
struct IndexRecord {
  // Where the record's name length field starts. The name follows 8 bytes later, then the frame
  // offset and the frame length, 8 bytes each; the damage cases compute their targets from this.
  std::size_t record_at;
  std::uint64_t offset;
  std::uint64_t length;
};
// Walks the records to the end of the string without checking bounds, so it is meant for the
// writer's own output. The 178 bytes fit only an index of these five names: 21 bytes before the
// records, five times 8 + 16 bytes of numbers, and 13 + 4 * 6 = 37 bytes of names.
std::map<std::string, IndexRecord> index_records(const std::string& bytes) {
  std::map<std::string, IndexRecord> records;
  // Skips the version length (8 bytes), the version text (5) and the entry count (8) to reach the
  // first record.
  std::size_t at = bytes.size() - 178 + 8 + 5 + 8;
  while (at < bytes.size()) {
    const std::size_t record_at = at;
    const std::uint64_t name_length = load_u64(bytes, at);
    const std::string name = bytes.substr(at + 8, name_length);
    at += 8 + name_length;
    records[name] = {record_at, load_u64(bytes, at), load_u64(bytes, at + 8)};
    at += 16;
  }
  return records;
}

std::expected<Container, ReadError> open_bytes(const std::string& bytes) {
  return Container::open(std::make_unique<MemorySource>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TestJob dotted_job() {
  TestJob job;
  // Gives the frames varied content. With s = y = 0, j = 0 and 7 yield 0x0F, j = 3 yields 0x01 and
  // j = 1 yields 0.
  job.dots = [](std::uint64_t s, std::uint64_t y, std::size_t j) {
    return static_cast<std::uint8_t>((s + y + j) % 7 == 0 ? 0x0F : (j % 3 == 0 ? 0x01 : 0));
  };
  return job;
}

class ContainerReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    good_ = testing::read_file(testing::write_job_container(dir_.path(), dotted_job()));
    records_ = index_records(good_);
    // A fatal failure here makes GoogleTest skip the test body. The tests look names up with
    // records_[...], which would quietly insert a zeroed record for a missing name.
    ASSERT_EQ(records_.size(), 5u);
  }

  // Has to outlive SetUp: the job's source files stay under it in "files", and the round-trip test
  // reads them back for comparison.
  ScratchDir dir_;
  std::string good_;
  std::map<std::string, IndexRecord> records_;
};

TEST_F(ContainerReaderTest, ReadsTheWritersContainerFramesAndIndex) {
  auto container = open_bytes(good_);
  ASSERT_TRUE(container.has_value()) << container.error().to_string();
  ASSERT_EQ(container->entries().size(), 5u);
  // The header "zvcontainer 0.3.0" takes 17 bytes, and the frames follow it without gaps, so
  // adding up their lengths must end at the marker.
  std::uint64_t expected_offset = 17;
  for (std::size_t i = 0; i < 5; ++i) {
    const ContainerEntryInfo& entry = container->entries()[i];
    EXPECT_EQ(entry.name, testing::kJobEntries[i]);
    EXPECT_EQ(entry.frame.offset, expected_offset);
    EXPECT_EQ(entry.frame.offset, records_[entry.name].offset);
    EXPECT_EQ(entry.frame.length, records_[entry.name].length);
    EXPECT_TRUE(entry.frame.content_checksum);
    expected_offset += entry.frame.length;
  }
  EXPECT_EQ(container->marker_offset(), expected_offset);
  // The 7 is the length of the marker "zorvane", which stands directly before the 178-byte index.
  EXPECT_EQ(container->marker_offset(), good_.size() - 178 - 7);

  // Restored contents are the job's files byte for byte.
  for (const std::string& name : testing::kJobEntries) {
    auto text = container->read_text(name, 1 << 20);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    EXPECT_EQ(*text, testing::read_file(dir_.path() / "files" / name)) << name;
  }
  auto limited = container->read_text("H1.bmp", 100);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().entry, "H1.bmp");
  EXPECT_NE(limited.error().message.find("at most 100 bytes"), std::string::npos);
}

TEST_F(ContainerReaderTest, TruncatedCopiesNameWhereTheyEnd) {
  const std::uint64_t first = records_["metadata.json"].length;
  const std::uint64_t marker = good_.size() - 178 - 7;
  // `keep` is how many bytes survive and `offset` is where the unit that could not be read begins,
  // often before the cut. Keeping 20 bytes leaves three of the first frame's magic number,
  // reported at 17. Losing the final byte breaks the last record, whose 8 + 6 + 16 = 30 bytes
  // start at size - 30.
  struct Case {
    std::uint64_t keep;
    std::uint64_t offset;
    std::string message;
  } cases[] = {
      {0, 0, "expected the header \"zvcontainer 0.3.0\", found \"\""},
      {14, 12, "expected the container version \"0.3.0\", found \"0.\""},
      {17, 17, "expected an LZ4 frame or the marker \"zorvane\", but the file ends here"},
      {20, 17, "expected an LZ4 frame (magic number 04 22 4D 18) or the marker"},
      {17 + first - 2, 17 + first - 4,
       "expected the content checksum of the LZ4 frame (4 bytes), but the file ends at byte"},
      {marker + 3, marker, "found \"zor\""},
      {marker + 7, marker + 7, "expected the length of the index version (8 bytes)"},
      {good_.size() - 1, good_.size() - 30, "expected an entry name length that leaves 16 bytes"},
  };
  for (const Case& c : cases) {
    auto container = open_bytes(good_.substr(0, c.keep));
    ASSERT_FALSE(container.has_value()) << "kept " << c.keep;
    EXPECT_EQ(container.error().offset, c.offset)
        << "kept " << c.keep << ": " << container.error().to_string();
    EXPECT_NE(container.error().message.find(c.message), std::string::npos)
        << "kept " << c.keep << ": " << container.error().to_string();
  }
}

TEST_F(ContainerReaderTest, WrongIndexRecordsAreRefusedAtTheirBytes) {
  const IndexRecord h0 = records_["H0.bmp"];
  // Skips the 8-byte name length and the 6 characters of "H0.bmp"; the frame length lies another 8
  // bytes on.
  const std::size_t h0_offset_at = h0.record_at + 8 + 6;
  const std::size_t index_at = good_.size() - 178;
  // Each `damage` edits a fresh copy of the good container. An `offset` of 0 means the position is
  // not compared, only the message. The entry count sits at index_at + 13, after the 8-byte
  // version length and the 5-byte version.
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    std::uint64_t offset;
    std::string message;
  } cases[] = {
      {"offset off by one", [&](std::string& b) { store_u64(b, h0_offset_at, h0.offset + 1); },
       h0_offset_at, "entry \"H0.bmp\" gives the frame offset"},
      {"length off by one", [&](std::string& b) { store_u64(b, h0_offset_at + 8, h0.length - 1); },
       h0_offset_at + 8, "entry \"H0.bmp\" gives the frame length"},
      {"two records name one frame",
       [&](std::string& b) {
         // Offset and length are both copied from H1.bmp, so the record describes a real frame and
         // the only thing wrong is that two names share it.
         store_u64(b, h0_offset_at, records_["H1.bmp"].offset);
         store_u64(b, h0_offset_at + 8, records_["H1.bmp"].length);
       },
       0, "names the frame at byte"},
      {"version", [&](std::string& b) { b[index_at + 8 + 4] = '1'; }, index_at + 8,
       "expected the index version \"0.3.0\", found \"0.3.1\""},
      {"version length", [&](std::string& b) { store_u64(b, index_at, 6); }, index_at,
       "expected the index version length 5, found 6"},
      {"entry count beyond the file", [&](std::string& b) { store_u64(b, index_at + 13, 1000); },
       index_at + 13, "expected an entry count that fits"},
      {"duplicate name", [&](std::string& b) { b[records_["H1.bmp"].record_at + 8 + 1] = '0'; }, 0,
       "found \"H0.bmp\" a second time"},
      {"trailing bytes", [](std::string& b) { b += "xyz"; }, good_.size(),
       "expected the end of the file after the 5 index records, found 3 more bytes"},
  };
  for (Case& c : cases) {
    std::string bytes = good_;
    c.damage(bytes);
    auto container = open_bytes(bytes);
    ASSERT_FALSE(container.has_value()) << c.name;
    if (c.offset != 0) {
      EXPECT_EQ(container.error().offset, c.offset) << c.name;
    }
    EXPECT_NE(container.error().message.find(c.message), std::string::npos)
        << c.name << ": " << container.error().to_string();
  }
}

TEST_F(ContainerReaderTest, AFrameTheIndexLeavesOutIsRefused) {
  // A well-formed index of four entries, written by the container library itself.
  zorvane::ContainerIndex index;
  // H2.bmp is left out while its frame stays in the body, between those of H1.bmp and H3.bmp. The
  // four records are correct, so the refusal has to come from the frame nobody names.
  for (const std::string name : {"metadata.json", "H0.bmp", "H1.bmp", "H3.bmp"}) {
    index.add({name, records_[name].offset, records_[name].length});
  }
  const auto encoded = index.encode();
  std::string bytes = good_.substr(0, good_.size() - 178);
  bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  auto container = open_bytes(bytes);
  ASSERT_FALSE(container.has_value());
  EXPECT_EQ(container.error().offset, records_["H2.bmp"].offset);
  EXPECT_NE(container.error().message.find("is not"), std::string::npos)
      << container.error().to_string();
}

TEST_F(ContainerReaderTest, ForeignFilesAreNotContainers) {
  // The PNG string needs its explicit length of 16, since without it construction would stop at
  // the first zero byte. The last string has a valid header and marker but nothing after them.
  for (const std::string& bytes :
       {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), std::string("zvcontainer 0.2.9xxxx"),
        std::string("zvcontainer 0.3.0zorvane")}) {
    auto container = open_bytes(bytes);
    ASSERT_FALSE(container.has_value());
    EXPECT_FALSE(container.error().to_string().empty());
  }
  auto png = open_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  EXPECT_EQ(png.error().to_string(),
            "byte 0: expected the header \"zvcontainer 0.3.0\", found \"\\x89PNG\\x0D\\x0A\\x1A"
            "\\x0A\\x00\\x00\\x00\\x0D\"; this is not a container file");
}

// Damage inside a frame passes open() (which reads only block sizes) and shows when the frame
// is restored: verify reports it against that entry, at the unit of the frame that holds it.
TEST_F(ContainerReaderTest, DamagedFrameContentsFailVerification) {
  const IndexRecord h1 = records_["H1.bmp"];
  const IndexRecord meta = records_["metadata.json"];
  struct Case {
    std::string name;
    std::size_t byte;
    std::size_t count;  // bytes set to FF from `byte` on
    std::string entry;
    std::uint64_t offset;
    std::string message;
  } cases[] = {
      {"content checksum", h1.offset + h1.length - 2, 1, "H1.bmp", h1.offset + h1.length - 4,
       "the content checksum does not match the restored content"},
      // The first block of metadata.json follows the 7-byte frame header and its 4-byte size;
      // a token and length bytes of FF claim more literals than the block holds. The fault is
      // reported at the start of the block's data.
      {"block data", meta.offset + 7 + 4, 4, "metadata.json", meta.offset + 7 + 4,
       "the LZ4 frame data is corrupt"},
      {"header checksum", meta.offset + 6, 1, "container", meta.offset + 6,
       "the LZ4 frame header does not check out"},
  };
  for (const Case& c : cases) {
    std::string bytes = good_;
    for (std::size_t i = 0; i < c.count; ++i) {
      // A single byte gets one bit flipped, which changes it whatever it held; writing FF could
      // leave it as it was.
      bytes[c.byte + i] = c.count == 1 ? static_cast<char>(bytes[c.byte] ^ 0x40) : '\xFF';
    }
    const VerifyReport report = verify(std::make_unique<MemorySource>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_FALSE(report.ok()) << c.name;
    // Takes the first finding that failed. For header damage its subject is expected to be
    // "container" rather than the entry's name.
    const auto failed = std::ranges::find_if(report.findings, [](auto& f) { return !f.ok; });
    ASSERT_NE(failed, report.findings.end()) << c.name;
    EXPECT_EQ(failed->subject, c.entry) << c.name;
    // The colon belongs to the searched text, so that offset 12 is not found inside "byte 123:".
    EXPECT_NE(failed->text.find(fmt::format("byte {}:", c.offset)), std::string::npos)
        << c.name << ": " << failed->text;
    EXPECT_NE(failed->text.find(c.message), std::string::npos) << c.name << ": " << failed->text;
  }
}

}  // namespace
}  // namespace zvcontainer
