#include "zvcontainer/container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "zorvane_container/container_index.hpp"

namespace zorvane::inspect {
namespace {

// A short readable rendering of bytes that were not what was expected: printable ASCII as is,
// everything else as \xNN.
std::string quoted(std::span<const std::byte> bytes) {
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
  std::uint64_t left() const { return source_.size() - position_; }

  std::expected<std::uint64_t, ReadError> u64(std::string_view what) {
    std::array<std::byte, 8> bytes{};
    if (auto r = source_.read(position_, bytes, what); !r) return std::unexpected(r.error());
    position_ += 8;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    return value;
  }
  std::expected<std::string, ReadError> text(std::uint64_t length, std::string_view what) {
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
  const std::string expected = fmt::format("{}{}", Container::kHeaderPrefix, kContainerVersion);
  std::array<std::byte, Container::kFirstFrame> header{};
  const std::size_t have =
      static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), header.size()));
  if (auto r = source.read(0, std::span(header).first(have), "the header"); !r) {
    return std::unexpected(r.error());
  }
  const auto got = std::span<const std::byte>(header).first(have);
  const std::size_t prefix = Container::kHeaderPrefix.size();
  if (have < prefix || !std::ranges::equal(got.first(prefix), as_bytes(Container::kHeaderPrefix))) {
    return std::unexpected(ReadError::at(
        0, fmt::format("expected the header \"{}\", found {}; this is not a container file",
                       expected, quoted(got.first(std::min(have, prefix))))));
  }
  if (have < header.size() ||
      !std::ranges::equal(got.subspan(prefix), as_bytes(kContainerVersion))) {
    return std::unexpected(
        ReadError::at(prefix, fmt::format("expected the container version \"{}\", found {}",
                                          kContainerVersion, quoted(got.subspan(prefix)))));
  }
  return {};
}

}  // namespace

std::expected<Container, ReadError> Container::open(std::unique_ptr<const ByteSource> source) {
  if (!source) return std::unexpected(ReadError::at(0, "no container given"));
  const ByteSource& bytes = *source;
  if (auto r = check_header(bytes); !r) return std::unexpected(r.error());

  // Frames back to back from byte 17 up to the marker. The marker text may occur inside
  // compressed data, so the frames are walked rather than the marker searched for.
  std::vector<FrameLayout> frames;
  std::uint64_t position = kFirstFrame;
  for (;;) {
    std::array<std::byte, 7> probe{};
    const std::size_t have =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - position, probe.size()));
    if (have == 0) {
      return std::unexpected(ReadError::at(
          position, "expected an LZ4 frame or the marker \"zorvane\", but the file ends here"));
    }
    if (auto r = bytes.read(position, std::span(probe).first(have), "a frame or the marker"); !r) {
      return std::unexpected(r.error());
    }
    const auto got = std::span<const std::byte>(probe).first(have);
    if (have == probe.size() && std::ranges::equal(got, as_bytes(kMarker))) break;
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
    auto frame = parse_frame(bytes, position);
    if (!frame) return std::unexpected(frame.error());
    position += frame->length;
    frames.push_back(*frame);
  }

  Container container;
  container.marker_offset_ = position;
  IndexCursor index(bytes, position + kMarker.size());
  const std::uint64_t version_at = index.position();
  auto version_length = index.u64("the length of the index version");
  if (!version_length) return std::unexpected(version_length.error());
  if (*version_length != kContainerVersion.size()) {
    return std::unexpected(
        ReadError::at(version_at, fmt::format("expected the index version length {}, found {}",
                                              kContainerVersion.size(), *version_length)));
  }
  auto version = index.text(*version_length, "the index version");
  if (!version) return std::unexpected(version.error());
  if (*version != kContainerVersion) {
    return std::unexpected(
        ReadError::at(version_at + 8, fmt::format("expected the index version \"{}\", found {}",
                                                  kContainerVersion, quoted(as_bytes(*version)))));
  }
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

  std::unordered_set<std::string> names;
  std::vector<bool> named(frames.size(), false);
  std::vector<ContainerEntryInfo> entries;
  for (std::uint64_t i = 0; i < *count; ++i) {
    ContainerEntryInfo entry;
    entry.record_offset = index.position();
    auto name_length = index.u64("the length of an entry name");
    if (!name_length) return std::unexpected(name_length.error());
    if (*name_length > index.left() || index.left() - *name_length < 16) {
      return std::unexpected(ReadError::at(
          entry.record_offset,
          fmt::format("expected an entry name length that leaves 16 bytes for the frame offset "
                      "and length of record {}, found {}",
                      i, *name_length)));
    }
    auto name = index.text(*name_length, "an entry name");
    if (!name) return std::unexpected(name.error());
    const std::uint64_t offset_at = index.position();
    auto offset = index.u64("the frame offset of an entry");
    auto length = index.u64("the frame length of an entry");
    if (!offset) return std::unexpected(offset.error());
    if (!length) return std::unexpected(length.error());
    if (!names.insert(*name).second) {
      return std::unexpected(ReadError::at(
          entry.record_offset, fmt::format("expected each entry name once, found {} a second time",
                                           quoted(as_bytes(*name)))));
    }
    const auto frame = std::ranges::find(frames, *offset, &FrameLayout::offset);
    if (frame == frames.end()) {
      std::string starts;
      for (const FrameLayout& f : frames)
        starts += fmt::format("{}{}", starts.empty() ? "" : ", ", f.offset);
      return std::unexpected(ReadError::at(
          offset_at, fmt::format("entry {} gives the frame offset {}, expected the start of a "
                                 "frame (frames start at {})",
                                 quoted(as_bytes(*name)), *offset,
                                 starts.empty() ? "no byte: there are none" : starts)));
    }
    if (frame->length != *length) {
      return std::unexpected(ReadError::at(
          offset_at + 8,
          fmt::format("entry {} gives the frame length {}, expected {}, the length "
                      "of the frame at byte {}",
                      quoted(as_bytes(*name)), *length, frame->length, frame->offset)));
    }
    const auto frame_number = static_cast<std::size_t>(frame - frames.begin());
    if (named[frame_number]) {
      return std::unexpected(ReadError::at(
          offset_at, fmt::format("entry {} names the frame at byte {}, which another entry "
                                 "already names",
                                 quoted(as_bytes(*name)), frame->offset)));
    }
    named[frame_number] = true;
    entry.name = std::move(*name);
    entry.frame = *frame;
    entries.push_back(std::move(entry));
  }
  if (index.left() != 0) {
    return std::unexpected(ReadError::at(
        index.position(), fmt::format("expected the end of the file after the {} index records, "
                                      "found {} more bytes",
                                      *count, index.left())));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!named[i]) {
      return std::unexpected(ReadError::at(
          frames[i].offset,
          fmt::format("expected every frame to be named in the index, but the frame here ({} "
                      "bytes) is not",
                      frames[i].length)));
    }
  }
  std::ranges::sort(entries, {}, [](const ContainerEntryInfo& e) { return e.frame.offset; });
  container.entries_ = std::move(entries);
  container.source_ = std::move(source);
  return container;
}

const ContainerEntryInfo* Container::find(std::string_view name) const {
  const auto it = std::ranges::find(entries_, name, &ContainerEntryInfo::name);
  return it == entries_.end() ? nullptr : &*it;
}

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

}  // namespace zorvane::inspect
