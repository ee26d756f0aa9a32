/*
 * Serves byte ranges from a file or from a block in memory behind one bounds check.
 * ByteSource::read() refuses a range past the end and hands the rest to the virtual read_inside(),
 * so neither implementation checks its range again. FileSource keeps the size found at open and
 * loops over pread, while MemorySource copies from its own vector.
 */
#include "zvcontainer/byte_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/error.hpp"

namespace zvcontainer {

std::expected<void, ReadError> ByteSource::read(std::uint64_t offset, std::span<std::byte> out,
                                                std::string_view what) const {
  const std::uint64_t end = size();
  // Testing the offset first keeps `end - offset` from wrapping, and no sum of offset and size can
  // overflow. With 100 bytes, 20 from offset 90 are refused since 20 > 10; an empty range at 100
  // passes.
  if (offset > end || out.size() > end - offset) {
    return std::unexpected(ReadError::at(
        std::min(offset, end), fmt::format("expected {} ({} bytes), but the file ends at byte {}",
                                           what, out.size(), end)));
  }
  return read_inside(offset, out);
}

std::expected<std::unique_ptr<FileSource>, std::string> FileSource::open(
    const std::filesystem::path& path) {
  engine::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(engine::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(engine::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return std::make_unique<FileSource>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

std::expected<void, ReadError> FileSource::read_inside(std::uint64_t offset,
                                                       std::span<std::byte> out) const {
  std::size_t done = 0;
  // pread may return fewer bytes than asked for, so the loop goes on from offset + done.
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(ReadError::at(offset + done, engine::os_error_text(errno)));
    }
    if (n == 0) {
      return std::unexpected(
          ReadError::at(offset + done, "the file became shorter while it was being read"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

MemorySource::MemorySource(const std::uint8_t* data, std::size_t size) : bytes_(size) {
  if (size != 0) std::memcpy(bytes_.data(), data, size);
}

std::expected<void, ReadError> MemorySource::read_inside(std::uint64_t offset,
                                                         std::span<std::byte> out) const {
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

}  // namespace zvcontainer
