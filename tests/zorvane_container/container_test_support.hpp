// Helpers for the container library tests: scratch directories, files, the lz4 command, a
// tmpfs mount, and an independent parser of the container layout that walks the LZ4 frames.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"

namespace zorvane::testing {

namespace fs = std::filesystem;

using TempDir = engine::test::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::set<std::string> list_dir(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Head-file-like bytes: rows of a 1-bit bitmap, mostly white with scattered dots and some
// denser bands, as a screened print image gives.
inline std::string sparse_bitmap(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  const std::size_t row = 16;  // 128 nozzles
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t band = (i / row / 2048) % 4;  // white, light, white, dense
    const unsigned density = band == 1 ? 8 : band == 3 ? 90 : 0;
    std::uint8_t b = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (random() % 100 < density) b |= static_cast<std::uint8_t>(1u << bit);
    }
    bytes[i] = static_cast<char>(b);
  }
  return bytes;
}

inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// Runs a shell command; returns its exit status (-1 when it could not run).
inline int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_lz4_command() { return run("command -v lz4 >/dev/null 2>&1") == 0; }

// Decodes one LZ4 frame file with the lz4 command (which checks the content checksum).
inline std::optional<std::string> lz4_decode(const fs::path& frame_file) {
  const fs::path out = frame_file.string() + ".out";
  if (run("lz4 -d -q -f '" + frame_file.string() + "' '" + out.string() + "' 2>/dev/null") != 0) {
    return std::nullopt;
  }
  std::string decoded = read_file(out);
  fs::remove(out);
  return decoded;
}

inline std::uint64_t le64(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
  return value;
}

inline std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
  return value;
}

struct Frame {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::uint8_t flg = 0;  // frame descriptor flags
  std::uint8_t bd = 0;   // block descriptor (maximum block size)
  std::size_t blocks = 0;
};

struct IndexRecord {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Layout {
  std::string header;
  std::vector<Frame> frames;
  std::size_t marker_offset = 0;
  std::string marker;
  std::size_t index_offset = 0;
  std::string index_version;
  std::vector<IndexRecord> index;
};

// Walks `frame_count` LZ4 frames from offset 17 by their block structure (not by the index),
// then reads the marker and the index, which must end exactly at the end of the file.
// Throws std::out_of_range on a truncated file.
inline Layout parse_container(const std::string& file, std::size_t frame_count) {
  Layout layout;
  layout.header = file.substr(0, 17);
  std::size_t at = 17;
  for (std::size_t f = 0; f < frame_count; ++f) {
    Frame frame;
    frame.offset = at;
    if (le32(file, at) != 0x184D2204u) throw std::out_of_range("no LZ4 frame magic");
    frame.flg = static_cast<std::uint8_t>(file.at(at + 4));
    frame.bd = static_cast<std::uint8_t>(file.at(at + 5));
    at += 6;
    if (frame.flg & 0x08) at += 8;  // content size
    if (frame.flg & 0x01) at += 4;  // dictionary id
    at += 1;                        // header checksum
    while (true) {
      const std::uint32_t block = le32(file, at);
      at += 4;
      if (block == 0) break;
      at += block & 0x7fffffffu;
      if (frame.flg & 0x10) at += 4;  // block checksum
      ++frame.blocks;
    }
    if (frame.flg & 0x04) at += 4;  // content checksum
    frame.length = at - frame.offset;
    layout.frames.push_back(frame);
  }
  layout.marker_offset = at;
  layout.marker = file.substr(at, 7);
  at += 7;
  layout.index_offset = at;
  const std::uint64_t version_length = le64(file, at);
  layout.index_version = file.substr(at + 8, version_length);
  at += 8 + version_length;
  const std::uint64_t count = le64(file, at);
  at += 8;
  for (std::uint64_t i = 0; i < count; ++i) {
    IndexRecord record;
    const std::uint64_t name_length = le64(file, at);
    record.name = file.substr(at + 8, name_length);
    at += 8 + name_length;
    record.offset = le64(file, at);
    record.length = le64(file, at + 8);
    at += 16;
    layout.index.push_back(record);
  }
  if (at != file.size()) throw std::out_of_range("bytes after the index");
  return layout;
}

// A tmpfs of `size_kib` KiB mounted at a fresh directory, unmounted again at the end. Mounting
// needs CAP_SYS_ADMIN; error() tells why it failed.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::size_t size_kib, bool read_only = false) {
    const std::string options = "size=" + std::to_string(size_kib) + "k";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", read_only ? MS_RDONLY : 0,
                options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return dir_.path(); }
  // Lets a read-only mount be filled first and then switched to read-only.
  bool remount_read_only() {
    return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace zorvane::testing
