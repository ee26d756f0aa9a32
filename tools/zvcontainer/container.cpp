/*
 * Opens a container by checking it front to back, then restores single entries on demand.
 * Container::open() passes the header, walks the frames up to the marker and reads the index
 * behind it through an IndexCursor, whose position moves with each read. FrameNames then pairs the
 * records with the walked frames, so the index is believed only where the frames agree. Each step
 * starts from what the one before established, and the first error ends the whole open. After
 * that, find(), decode() and read_text() work from the stored entries and source.
 */
#include "zvcontainer/container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "zorvane_container/container_index.hpp"

namespace zvcontainer {
namespace {

// A short readable rendering of bytes that were not what was expected: printable ASCII as is,
// everything else as \xNN.
std::string quoted(std::span<const std::byte> bytes) {
  // The quote and the backslash are escaped too, so that a quote in the bytes can't be taken for
  // the end of the text. The bytes 04 22 4D 18 come out as "\x04\x22M\x18".
  std::string text = "\"";
  for (std::byte b : bytes) {
    const auto c = std::to_integer<unsigned char>(b);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      text += fmt::format("\\x{:02X}", c);
    }
  }
  return text + "\"";
}

std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Sequential reads of the index, each naming what it expected.
class IndexCursor {
 public:
  IndexCursor(const ByteSource& source, std::uint64_t position)
      : source_(source), position_(position) {}
  std::uint64_t position() const { return position_; }
  // Can't wrap as open() uses it: the cursor starts behind a marker that was read in full and
  // moves only past bytes that were read.
  std::uint64_t left() const { return source_.size() - position_; }

  std::expected<std::uint64_t, ReadError> u64(std::string_view what) {
    std::array<std::byte, 8> bytes{};
    if (auto r = source_.read(position_, bytes, what); !r) return std::unexpected(r.error());
    position_ += 8;
    std::uint64_t value = 0;
    // The first byte is the lowest, so the loop runs from byte 7 down. The bytes 2C 01 followed by
    // six zeros give 0x012C = 300.
    for (int i = 7; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    return value;
  }
  std::expected<std::string, ReadError> text(std::uint64_t length, std::string_view what) {
    // Tested before the string is made, because `length` comes from the file: a damaged value
    // would otherwise ask for that much memory before the read could refuse it.
    if (length > left()) {
      return std::unexpected(ReadError::at(
          position_, fmt::format("expected {} of {} bytes, but the file ends at byte {}", what,
                                 length, source_.size())));
    }
    std::string value(static_cast<std::size_t>(length), '\0');
    if (auto r = source_.read(position_, std::as_writable_bytes(std::span(value)), what); !r) {
      return std::unexpected(r.error());
    }
    position_ += length;
    return value;
  }

 private:
  const ByteSource& source_;
  std::uint64_t position_;
};

std::expected<void, ReadError> check_header(const ByteSource& source) {
  const std::string expected =
      fmt::format("{}{}", Container::kHeaderPrefix, zorvane::kContainerVersion);
  std::array<std::byte, Container::kFirstFrame> header{};
  // A file shorter than 17 bytes is read as far as it goes, so the errors below can quote what is
  // there rather than report a failed read.
  const std::size_t have =
      static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), header.size()));
  if (auto r = source.read(0, std::span(header).first(have), "the header"); !r) {
    return std::unexpected(r.error());
  }
  const auto got = std::span<const std::byte>(header).first(have);
  const std::size_t prefix = Container::kHeaderPrefix.size();
  // The prefix is 12 bytes, which leaves bytes 12 to 16 for the version. Testing the prefix first
  // separates a file of another kind from a container of another version, and the length test
  // keeps first(prefix) inside `got`.
  if (have < prefix || !std::ranges::equal(got.first(prefix), as_bytes(Container::kHeaderPrefix))) {
    return std::unexpected(ReadError::at(
        0, fmt::format("expected the header \"{}\", found {}; this is not a container file",
                       expected, quoted(got.first(std::min(have, prefix))))));
  }
  if (have < header.size() ||
      !std::ranges::equal(got.subspan(prefix), as_bytes(zorvane::kContainerVersion))) {
    return std::unexpected(ReadError::at(
        prefix, fmt::format("expected the container version \"{}\", found {}",
                            zorvane::kContainerVersion, quoted(got.subspan(prefix)))));
  }
  return {};
}

// What starts at `position`: true for the marker, false for an LZ4 frame's magic number;
// anything else, or the end of the file, is an error.
std::expected<bool, ReadError> marker_at(const ByteSource& source, std::uint64_t position) {
  std::array<std::byte, Container::kMarker.size()> probe{};
  // `position` must not lie past the end, or the subtraction would wrap. Fewer than 7 bytes may be
  // left, and the probe then shrinks to them.
  const std::size_t have =
      static_cast<std::size_t>(std::min<std::uint64_t>(source.size() - position, probe.size()));
  if (have == 0) {
    return std::unexpected(ReadError::at(
        position, "expected an LZ4 frame or the marker \"zorvane\", but the file ends here"));
  }
  if (auto r = source.read(position, std::span(probe).first(have), "a frame or the marker"); !r) {
    return std::unexpected(r.error());
  }
  const auto got = std::span<const std::byte>(probe).first(have);
  // The two can't be confused: the marker begins with 'z' (0x7A), the magic number with 0x04. A
  // marker cut short by the end of the file fails both tests and is quoted in the error.
  if (have == probe.size() && std::ranges::equal(got, as_bytes(Container::kMarker))) return true;
  const bool magic = have >= 4 && std::to_integer<unsigned>(got[0]) == 0x04 &&
                     std::to_integer<unsigned>(got[1]) == 0x22 &&
                     std::to_integer<unsigned>(got[2]) == 0x4D &&
                     std::to_integer<unsigned>(got[3]) == 0x18;
  if (!magic) {
    return std::unexpected(ReadError::at(
        position, fmt::format("expected an LZ4 frame (magic number 04 22 4D 18) or the marker "
                              "\"zorvane\", found {}",
                              quoted(got))));
  }
  return false;
}

// The frames between the header and the marker, and where the marker is.
struct FrameWalk {
  std::vector<FrameLayout> frames;
  std::uint64_t marker_offset = 0;
};

// Frames back to back from byte 17 up to the marker. The marker text may occur inside
// compressed data, so the frames are walked rather than the marker searched for.
std::expected<FrameWalk, ReadError> walk_frames(const ByteSource& source) {
  FrameWalk walk;
  std::uint64_t position = Container::kFirstFrame;
  // With frames of 100 and 50 bytes the loop looks at bytes 17, 117 and 167, where it finds the
  // marker. A file with the marker at byte 17 gives no frames and is accepted here.
  for (;;) {
    auto marker = marker_at(source, position);
    if (!marker) return std::unexpected(marker.error());
    if (*marker) break;
    auto frame = parse_frame(source, position);
    if (!frame) return std::unexpected(frame.error());
    position += frame->length;
    walk.frames.push_back(*frame);
  }
  walk.marker_offset = position;
  return walk;
}

// The index's version: its length, then its text.
std::expected<void, ReadError> read_index_version(IndexCursor& index) {
  // Kept from before the reads, since the cursor has moved on by the time an error is built. The
  // length is written at version_at and the text 8 bytes behind it.
  const std::uint64_t version_at = index.position();
  auto version_length = index.u64("the length of the index version");
  if (!version_length) return std::unexpected(version_length.error());
  if (*version_length != zorvane::kContainerVersion.size()) {
    return std::unexpected(
        ReadError::at(version_at, fmt::format("expected the index version length {}, found {}",
                                              zorvane::kContainerVersion.size(), *version_length)));
  }
  auto version = index.text(*version_length, "the index version");
  if (!version) return std::unexpected(version.error());
  if (*version != zorvane::kContainerVersion) {
    return std::unexpected(ReadError::at(
        version_at + 8, fmt::format("expected the index version \"{}\", found {}",
                                    zorvane::kContainerVersion, quoted(as_bytes(*version)))));
  }
  return {};
}

// The number of index records, bounded by the bytes left for them.
std::expected<std::uint64_t, ReadError> read_entry_count(IndexCursor& index) {
  const std::uint64_t count_at = index.position();
  auto count = index.u64("the index entry count");
  if (!count) return std::unexpected(count.error());
  // Every record takes at least 24 bytes, which bounds a believable count.
  if (*count > index.left() / 24) {
    return std::unexpected(ReadError::at(
        count_at, fmt::format("expected an entry count that fits in the {} bytes left in the "
                              "file, found {}",
                              index.left(), *count)));
  }
  return *count;
}

// One record of the index as written, before it is matched to a frame.
struct IndexRecord {
  std::uint64_t record_offset = 0;
  std::string name;
  std::uint64_t offset_at = 0;  // where the frame offset is written
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Record `i`: the name's length and text, the frame offset and the frame length.
std::expected<IndexRecord, ReadError> read_record(IndexCursor& index, std::uint64_t i) {
  IndexRecord record;
  record.record_offset = index.position();
  auto name_length = index.u64("the length of an entry name");
  if (!name_length) return std::unexpected(name_length.error());
  // left() counts from behind the name length here. The first test keeps the subtraction in the
  // second from wrapping; with 40 bytes left a name of 24 passes and one of 25, leaving 15, is
  // refused.
  if (*name_length > index.left() || index.left() - *name_length < 16) {
    return std::unexpected(ReadError::at(
        record.record_offset,
        fmt::format("expected an entry name length that leaves 16 bytes for the frame offset "
                    "and length of record {}, found {}",
                    i, *name_length)));
  }
  auto name = index.text(*name_length, "an entry name");
  if (!name) return std::unexpected(name.error());
  record.offset_at = index.position();
  auto offset = index.u64("the frame offset of an entry");
  auto length = index.u64("the frame length of an entry");
  if (!offset) return std::unexpected(offset.error());
  if (!length) return std::unexpected(length.error());
  record.name = std::move(*name);
  record.offset = *offset;
  record.length = *length;
  return record;
}

// Matches index records to the frames found in the file: each name once, each record naming
// the start and the length of a frame, each frame named once.
class FrameNames {
 public:
  // Keeps a reference to `frames`, which must outlive this object and not change, since named_[i]
  // speaks of frames_[i].
  explicit FrameNames(const std::vector<FrameLayout>& frames)
      : frames_(frames), named_(frames.size(), false) {}

  std::expected<ContainerEntryInfo, ReadError> name(IndexRecord record) {
    // insert() copies the name and leaves the record's own for the messages below and the move at
    // the end. The set comes before the frame lookup, so a repeated name is reported as that even
    // when its offset is wrong too.
    if (!names_.insert(record.name).second) {
      return std::unexpected(ReadError::at(
          record.record_offset, fmt::format("expected each entry name once, found {} a second time",
                                            quoted(as_bytes(record.name)))));
    }
    // The offset must equal a frame's start, so one that points into a frame is refused. With
    // frames at 17 and 117, an offset of 20 matches nothing.
    const auto frame = std::ranges::find(frames_, record.offset, &FrameLayout::offset);
    if (frame == frames_.end()) {
      return std::unexpected(
          ReadError::at(record.offset_at,
                        fmt::format("entry {} gives the frame offset {}, expected the start "
                                    "of a frame (frames start at {})",
                                    quoted(as_bytes(record.name)), record.offset, frame_starts())));
    }
    if (frame->length != record.length) {
      return std::unexpected(ReadError::at(
          record.offset_at + 8,
          fmt::format("entry {} gives the frame length {}, expected {}, the length "
                      "of the frame at byte {}",
                      quoted(as_bytes(record.name)), record.length, frame->length, frame->offset)));
    }
    const auto frame_number = static_cast<std::size_t>(frame - frames_.begin());
    // Two records with different names can still point at one frame; the flag catches the second.
    if (named_[frame_number]) {
      return std::unexpected(ReadError::at(
          record.offset_at, fmt::format("entry {} names the frame at byte {}, which another "
                                        "entry already names",
                                        quoted(as_bytes(record.name)), frame->offset)));
    }
    named_[frame_number] = true;
    ContainerEntryInfo entry;
    entry.name = std::move(record.name);
    entry.record_offset = record.record_offset;
    entry.frame = *frame;
    return entry;
  }

  std::expected<void, ReadError> all_named() const {
    // Goes in file order, so the first unnamed frame is the one reported. With no frames it
    // succeeds, which suits an index of zero records.
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (!named_[i]) {
        return std::unexpected(ReadError::at(
            frames_[i].offset,
            fmt::format("expected every frame to be named in the index, but the frame here ({} "
                        "bytes) is not",
                        frames_[i].length)));
      }
    }
    return {};
  }

 private:
  std::string frame_starts() const {
    std::string starts;
    for (const FrameLayout& f : frames_)
      starts += fmt::format("{}{}", starts.empty() ? "" : ", ", f.offset);
    return starts.empty() ? "no byte: there are none" : starts;
  }

  const std::vector<FrameLayout>& frames_;
  std::unordered_set<std::string> names_;
  std::vector<bool> named_;
};

// The `count` records of the index, which must end the file and name every frame; the entries
// in the order of their frames.
std::expected<std::vector<ContainerEntryInfo>, ReadError> read_entries(
    IndexCursor& index, std::uint64_t count, const std::vector<FrameLayout>& frames) {
  FrameNames names(frames);
  std::vector<ContainerEntryInfo> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto record = read_record(index, i);
    if (!record) return std::unexpected(record.error());
    auto entry = names.name(std::move(*record));
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  // A count that is too low shows up here as bytes left over, before the frames missing from the
  // index are looked for.
  if (index.left() != 0) {
    return std::unexpected(ReadError::at(
        index.position(), fmt::format("expected the end of the file after the {} index records, "
                                      "found {} more bytes",
                                      count, index.left())));
  }
  if (auto r = names.all_named(); !r) return std::unexpected(r.error());
  // Records may be written in any order. Each frame is named once by now, so the offsets are
  // distinct and the resulting order is unambiguous.
  std::ranges::sort(entries, {}, [](const ContainerEntryInfo& e) { return e.frame.offset; });
  return entries;
}

}  // namespace

std::expected<Container, ReadError> Container::open(std::unique_ptr<const ByteSource> source) {
  if (!source) return std::unexpected(ReadError::at(0, "no container given"));
  // A reference to the object, not to the pointer, so it and the cursor stay valid when `source`
  // is moved into the container at the end.
  const ByteSource& bytes = *source;
  if (auto r = check_header(bytes); !r) return std::unexpected(r.error());
  auto walk = walk_frames(bytes);
  if (!walk) return std::unexpected(walk.error());
  IndexCursor index(bytes, walk->marker_offset + kMarker.size());
  if (auto r = read_index_version(index); !r) return std::unexpected(r.error());
  auto count = read_entry_count(index);
  if (!count) return std::unexpected(count.error());
  auto entries = read_entries(index, *count, walk->frames);
  if (!entries) return std::unexpected(entries.error());

  Container container;
  container.marker_offset_ = walk->marker_offset;
  container.entries_ = std::move(*entries);
  container.source_ = std::move(source);
  return container;
}

const ContainerEntryInfo* Container::find(std::string_view name) const {
  // Names are unique after open(), so the first match is the only one. The pointer leads into
  // entries_ and must not outlive it.
  const auto it = std::ranges::find(entries_, name, &ContainerEntryInfo::name);
  return it == entries_.end() ? nullptr : &*it;
}

// `entry` must come from this container, because its frame layout is applied to this source.
std::expected<std::uint64_t, ReadError> Container::decode(const ContainerEntryInfo& entry,
                                                          const ContentSink& sink) const {
  return decode_frame(*source_, entry.frame, sink);
}

std::expected<std::string, ReadError> Container::read_text(std::string_view name,
                                                           std::uint64_t limit) const {
  const ContainerEntryInfo* entry = find(name);
  if (!entry) {
    return std::unexpected(ReadError::in_entry(std::string(name), std::nullopt,
                                               "expected this entry, but the index has none"));
  }
  std::string text;
  auto size =
      decode(*entry, [&](std::span<const std::byte> piece) -> std::expected<void, ReadError> {
        // `text` never grows past `limit`, so the subtraction can't wrap. With a limit of 10 and 6
        // bytes held, a piece of 4 fits and one of 5 is refused before it is stored.
        if (piece.size() > limit - text.size()) {
          return std::unexpected(
              ReadError::in_entry(std::string(name), limit,
                                  fmt::format("expected at most {} bytes of content", limit)));
        }
        text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
      });
  if (!size) return std::unexpected(size.error());
  return text;
}

}  // namespace zvcontainer
