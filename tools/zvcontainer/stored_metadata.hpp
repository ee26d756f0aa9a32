// StoredMetadata: a job's metadata.json as read back from its container, checked member by
// member: every member present, in the written order, of its type and range, with the fixed
// values of this document format ("0.0.1", "Hbmp", bit size 1) and one swath record per swath.
//
// A plain value; parse() is a pure function callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zvcontainer/read_error.hpp"

namespace zorvane::inspect {

struct StoredSwath {
  std::array<std::uint64_t, 4> ink_counts{};  // cyan, magenta, yellow, black
  std::uint64_t processing_millis = 0;
};

struct StoredMetadata {
  static constexpr std::string_view kEntryName = "metadata.json";

  std::string uuid;
  std::uint64_t timestamp = 0;
  std::string version;
  std::string filetype;
  std::string filename;
  std::uint64_t width = 0;   // job width in dots
  std::uint64_t height = 0;  // rows of every swath image
  std::int32_t x_dpi = 0;
  std::int32_t y_dpi = 0;
  std::int32_t pass_count = 0;
  std::uint64_t swath_count = 0;
  std::uint64_t bitsize = 0;
  bool bidirectional = false;
  std::vector<StoredSwath> swaths;
  std::string build_id;
  std::string engine_version;

  // Reads the document; the error names the member (and, for JSON syntax, the byte) at fault.
  static std::expected<StoredMetadata, ReadError> parse(std::string_view text);
};

}  // namespace zorvane::inspect
