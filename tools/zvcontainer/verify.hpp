// verify: every check the inspector makes of a job's container, as a list of findings: the
// header, the frames parsed from byte 17 and the index against them, every frame's content
// checksum, the five entries of a job, metadata.json, the job geometry it states, and every
// head file's BMP images against metadata.json (image count, headers, padding, dots per ink
// and swath against the recorded ink counts).
//
// A pure function of the container's bytes; callable from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zvcontainer/byte_source.hpp"

namespace zvcontainer {

struct Finding {
  bool ok = false;
  std::string subject;  // "container", an entry name, "geometry"
  std::string text;
};

struct VerifyReport {
  std::vector<Finding> findings;
  bool ok() const;
};

struct VerifyLimits {
  // Restored bytes over all entries; the fuzz target keeps its runs short with this.
  std::uint64_t restored_bytes = std::numeric_limits<std::uint64_t>::max();
  // Largest metadata.json read into memory.
  std::uint64_t metadata_bytes = 64ull << 20;
};

VerifyReport verify(std::unique_ptr<const ByteSource> source, const VerifyLimits& limits = {});

}  // namespace zvcontainer
