/*
 * Builds a container in one forward pass: write() checks the names and the free space, then sends
 * header, frames, marker and index through one BufferedOutput. The position of that buffer before
 * each frame becomes the entry's offset in the index, so every byte of the container has to go
 * through it. write_frame() and copy_frame() share one read buffer and both return the frame's
 * length, which lets write() choose between them for each entry. An error returns before commit(),
 * so output already buffered or written is abandoned together with the OutputFile.
 */
#include "zorvane_container/container_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <lz4frame.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "lib/base/saturating.hpp"
#include "lib/base/unique_fd.hpp"
#include "zorvane_container/container_index.hpp"
#include "zorvane_container/file_io.hpp"
#include "zorvane_container/lz4_frame.hpp"
#include "zorvane_container/output_file.hpp"
#include "zorvane_container/output_path.hpp"

namespace zorvane {

namespace {

using engine::RuntimeError;

// The trailing space counts: 12 characters here and 5 of version make the 17 bytes that precede
// the first frame.
constexpr std::string_view kHeaderPrefix = "zvcontainer ";
constexpr std::string_view kMarker = "zorvane";
constexpr std::size_t kPieceSize = lz4_frame::kPieceSize;
// A stop request is looked at once per filled buffer, so this size also sets how much input is
// handled between two checks.
constexpr std::size_t kReadSize = 32 * kPieceSize;
constexpr std::size_t kBlockInput = lz4_frame::kBlockInput;
constexpr std::string_view kCannotRead = "cannot read";

std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Collects output in one buffer and hands it to the file in large writes; counts every byte
// so that frame positions are known without asking the file.
class BufferedOutput {
 public:
  // The extra `reserve_size` means that a reserve() of up to that size flushes only when more than
  // kOutputFlushSize bytes are waiting, which keeps the writes large.
  BufferedOutput(OutputFile& file, std::size_t reserve_size)
      : file_(file), buffer_(kOutputFlushSize + reserve_size) {}

  std::uint64_t position() const { return position_; }

  // Free space of at least `size` bytes to produce into; advance() then takes what was used.
  std::expected<std::span<std::byte>, RuntimeError> reserve(std::size_t size) {
    if (buffer_.size() - used_ < size) {
      // After a flush the whole buffer is free. A request larger than the whole buffer still gets
      // a span, but a shorter one than it asked for; append() tests for that.
      if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    }
    return std::span(buffer_).subspan(used_);
  }
  void advance(std::size_t size) {
    used_ += size;
    position_ += size;
  }

  std::expected<void, RuntimeError> append(std::span<const std::byte> bytes) {
    auto space = reserve(bytes.size());
    if (!space) return std::unexpected(space.error());
    // Only reachable after reserve() has flushed, since a request this large never fits beside or
    // without buffered bytes. Earlier output is therefore already in the file and the order is
    // kept.
    if (space->size() < bytes.size()) {
      // Larger than the buffer: write it straight through.
      if (auto written = file_.write(bytes); !written) return written;
      position_ += bytes.size();
      return {};
    }
    std::copy(bytes.begin(), bytes.end(), space->begin());
    advance(bytes.size());
    return {};
  }

  // The buffer counts as empty even when the write failed, so a caller must give up on the output
  // after an error. position_ is left alone, because it counts bytes when they are accepted, not
  // when they reach the file.
  std::expected<void, RuntimeError> flush() {
    auto written = file_.write(std::span(buffer_).first(used_));
    used_ = 0;
    return written;
  }

 private:
  OutputFile& file_;
  std::vector<std::byte> buffer_;
  std::size_t used_ = 0;
  std::uint64_t position_ = 0;
};

// Streams the file at `path` through one LZ4 frame into `out`; returns the frame length.
std::expected<std::uint64_t, RuntimeError> write_frame(
    const std::filesystem::path& path, const LZ4F_preferences_t& preferences, std::size_t bound,
    std::span<std::byte> read_buffer, BufferedOutput& out, const std::stop_token& stop) {
  const std::uint64_t start = out.position();
  auto created = lz4_frame::create_context();
  if (!created) return std::unexpected(created.error());
  lz4_frame::Context context = std::move(*created);

  // Produces one compressor call's output straight into the output buffer.
  auto produce = [&](auto&& call) -> std::expected<void, RuntimeError> {
    // The span is valid only until the next reserve() or append(), so each compressor call asks
    // for its own. `bound` has to cover the largest output of any single call: the frame header,
    // one piece together with data LZ4 held back, or the frame's end with its checksum.
    auto space = out.reserve(bound);
    if (!space) return std::unexpected(space.error());
    std::size_t produced = call(space->data(), space->size());
    if (LZ4F_isError(produced)) return lz4_frame::error(produced);
    out.advance(produced);
    return {};
  };

  if (auto begun = produce([&](std::byte* dst, std::size_t capacity) {
        return LZ4F_compressBegin(context.get(), dst, capacity, &preferences);
      });
      !begun) {
    return std::unexpected(begun.error());
  }

  // The frame header is already in `out` if this open fails; the entry cannot be skipped at that
  // point, and the error has to end the whole container.
  engine::UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) return os_error(path, kCannotRead, errno);
  while (true) {
    if (stop.stop_requested()) return std::unexpected(RuntimeError::cancelled());
    auto filled = read_full(input.get(), read_buffer, path);
    if (!filled) return std::unexpected(filled.error());
    // An empty file gives no pieces, and its frame is then just what the begin and end calls
    // produce.
    for (std::size_t piece = 0; piece < *filled; piece += kPieceSize) {
      const std::size_t size = std::min(kPieceSize, *filled - piece);
      // Without options LZ4 does not rely on earlier input staying in place: it keeps what linked
      // blocks need in the context, so the next read may overwrite read_buffer. A call may also
      // produce 0 bytes while LZ4 collects a block.
      if (auto updated = produce([&](std::byte* dst, std::size_t capacity) {
            return LZ4F_compressUpdate(context.get(), dst, capacity, read_buffer.data() + piece,
                                       size, nullptr);
          });
          !updated) {
        return std::unexpected(updated.error());
      }
    }
    // read_full() stops short only at the end of the file. A file that exactly fills the buffer
    // takes one more round, which reads 0 bytes and ends here.
    if (*filled < read_buffer.size()) break;
  }

  // Writes out the data LZ4 still holds, then the end mark and content checksum; without this call
  // the frame would be incomplete.
  if (auto ended = produce([&](std::byte* dst, std::size_t capacity) {
        return LZ4F_compressEnd(context.get(), dst, capacity, nullptr);
      });
      !ended) {
    return std::unexpected(ended.error());
  }
  return out.position() - start;
}

// Copies the finished frame in the file at `path` into `out`; returns its length.
std::expected<std::uint64_t, RuntimeError> copy_frame(const std::filesystem::path& path,
                                                      std::span<std::byte> read_buffer,
                                                      BufferedOutput& out,
                                                      const std::stop_token& stop) {
  engine::UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) return os_error(path, kCannotRead, errno);
  std::uint64_t length = 0;
  while (true) {
    if (stop.stop_requested()) return std::unexpected(RuntimeError::cancelled());
    auto filled = read_full(input.get(), read_buffer, path);
    if (!filled) return std::unexpected(filled.error());
    if (auto appended = out.append(read_buffer.first(*filled)); !appended) {
      return std::unexpected(appended.error());
    }
    // Counted from the bytes really copied, not from an earlier file size, so the index matches
    // what is in the container.
    length += *filled;
    if (*filled < read_buffer.size()) break;
  }
  return length;
}

// The size of the file at `path`, 0 when it cannot be read (reading it then reports why).
std::uint64_t size_of(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// Refuses a container that cannot fit in the free space of its file system, before anything
// is written. A file system whose space cannot be read is left to the writes to report.
std::expected<void, RuntimeError> check_room(const std::filesystem::path& output_path,
                                             std::uint64_t least) {
  std::error_code error;
  const std::filesystem::space_info space =
      std::filesystem::space(output_directory(output_path), error);
  // Equality passes: a container that needs exactly the free bytes may still fit.
  if (error || least <= space.available) return {};
  return std::unexpected(RuntimeError::io_error(ContainerWriter::no_room_text(
      output_path, least, static_cast<std::uint64_t>(space.available))));
}

}  // namespace

// Worked through for one entry "a.bin" of 2550 bytes at 255 to 1: 17 for the header, 7 for the
// marker, 10 for the frame and 21 + 24 + 5 for the index give 84. With no entries the result is
// 45.
std::uint64_t ContainerWriter::least_container_bytes(
    const std::filesystem::path& source_dir, std::span<const std::string> entry_names,
    const std::map<std::string, std::filesystem::path>& ready_frames) {
  ContainerIndex index;
  std::uint64_t least = kHeaderPrefix.size() + kContainerVersion.size() + kMarker.size();
  for (const std::string& name : entry_names) {
    // Offset and length can stay 0 because the index stores them in fixed 8-byte fields; only the
    // name's length changes its size.
    index.add({name, 0, 0});
    const auto ready = ready_frames.find(name);
    const std::uint64_t entry = ready != ready_frames.end()
                                    ? size_of(ready->second)
                                    : least_frame_bytes(std::array{size_of(source_dir / name)});
    // A sum that wrapped round would look small and pass the free-space check; a saturated one is
    // refused.
    least = engine::saturating_add(least, entry);
  }
  return engine::saturating_add(least, index.encoded_size());
}

std::string ContainerWriter::no_room_text(const std::filesystem::path& output_path,
                                          std::uint64_t least, std::uint64_t available) {
  return fmt::format("{}: the container needs at least {} bytes, only {} are free",
                     output_path.string(), least, available);
}

std::uint64_t ContainerWriter::least_frame_bytes(std::span<const std::uint64_t> entry_bytes) {
  std::uint64_t least = 0;
  for (const std::uint64_t bytes : entry_bytes) {
    // Rounding down for each entry keeps the sum a lower bound: at 255 to 1, 1000 bytes count as 3
    // and 254 bytes as 0.
    least = engine::saturating_add(least, bytes / lz4_frame::kBestRatio);
  }
  return least;
}

std::expected<void, RuntimeError> ContainerWriter::write(
    const std::filesystem::path& source_dir, std::span<const std::string> entry_names,
    const std::filesystem::path& output_path) const {
  return write(source_dir, entry_names, output_path, {});
}

std::expected<void, RuntimeError> ContainerWriter::write(
    const std::filesystem::path& source_dir, std::span<const std::string> entry_names,
    const std::filesystem::path& output_path,
    const std::map<std::string, std::filesystem::path>& ready_frames) const {
  // Readers find entries by name, so two entries of one name would hide one of them.
  std::set<std::string_view> seen;
  // Done before the output is created, so a duplicate costs no work. The set holds views into
  // `entry_names`, which outlives it.
  for (const std::string& name : entry_names) {
    if (!seen.insert(name).second) {
      return std::unexpected(
          RuntimeError::invalid_parameters(fmt::format("duplicate container entry \"{}\"", name)));
    }
  }

  if (auto room =
          check_room(output_path, least_container_bytes(source_dir, entry_names, ready_frames));
      !room) {
    return room;
  }
  auto file = OutputFile::create(output_path, allow_unnamed_file_);
  if (!file) return std::unexpected(file.error());

  const LZ4F_preferences_t preferences = lz4_frame::preferences();
  const std::size_t bound = LZ4F_compressBound(kBlockInput, &preferences);
  std::vector<std::byte> read_buffer(kReadSize);
  // `out` keeps a reference to *file, so `file` must be declared first and outlive it.
  BufferedOutput out(*file, bound);

  const std::string header = fmt::format("{}{}", kHeaderPrefix, kContainerVersion);
  if (auto written = out.append(as_bytes(header)); !written) return written;

  ContainerIndex index;
  for (const std::string& name : entry_names) {
    // Taken before the frame is produced, and counting bytes still in the buffer, so it is the
    // absolute position in the finished file.
    const std::uint64_t offset = out.position();
    const auto ready = ready_frames.find(name);
    auto length = ready != ready_frames.end()
                      ? copy_frame(ready->second, read_buffer, out, stop_)
                      : write_frame(source_dir / name, preferences, bound, read_buffer, out, stop_);
    if (!length) return std::unexpected(length.error());
    index.add({name, offset, *length});
  }

  if (auto written = out.append(as_bytes(kMarker)); !written) return written;
  if (auto written = out.append(index.encode()); !written) return written;
  // The OutputFile knows nothing of bytes still buffered here, so they must reach it before
  // commit(). Flushing before before_commit_ is asked also means a failed write is reported before
  // the caller agrees to the commit.
  if (auto flushed = out.flush(); !flushed) return flushed;
  if (before_commit_ && !before_commit_())
    return std::unexpected(engine::RuntimeError::cancelled());
  return file->commit();
}

}  // namespace zorvane
