// read_job_metadata: a job's metadata.json as read back from its container, into the container
// library's own JobMetadata, checked member by member: every member present, in the written
// order, of its type and range, with the fixed values of this document format ("0.0.1",
// "Hbmp", bit size 1), a version-4 UUID and one swath record per swath.
//
// A pure function; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "zorvane_container/job_metadata.hpp"
#include "zvcontainer/read_error.hpp"

namespace zvcontainer {

inline constexpr std::string_view kMetadataEntry = "metadata.json";
// The longest metadata.json the tools read into memory.
inline constexpr std::uint64_t kMetadataLimit = 64ull << 20;

// Reads the document; the error names the member (and, for JSON syntax, the byte) at fault.
std::expected<zorvane::JobMetadata, ReadError> read_job_metadata(std::string_view text);

}  // namespace zvcontainer
