// JobMetadata: the metadata.json document of a job — its random id, time, output file name,
// geometry, resolution and per-swath ink counts and timings — and the writer of that file.
//
// The document is compact JSON (no spaces or line breaks) with its members in a fixed order:
// uuid, timestamp, version, filetype, filename, width, height, x_dpi, y_dpi, pass_count,
// swath_count, bitsize, bidirectional, swaths, engine_metadata. A plain value, built once on
// the job's thread; the functions here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "zorvane_container/swath_record.hpp"

namespace zorvane {

// The facts of a job that its metadata states.
struct JobDescription {
  std::filesystem::path output_path;
  std::uint64_t width = 0;   // job width in dots: print width plus the ink offset spread
  std::uint64_t height = 0;  // rows of every swath image
  std::int32_t dpi = 0;
  std::int32_t vdpi = 0;
  std::int32_t passes = 0;
  bool bidirectional = false;
  // The job's id, written as `uuid`; a new random version-4 UUID when empty.
  std::string uuid;
};

struct JobMetadata {
  std::string uuid;
  std::uint64_t timestamp = 0;  // whole seconds since 1970-01-01 00:00:00 UTC
  std::string version = "0.0.1";
  std::string filetype = "Hbmp";
  std::string filename;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::int32_t x_dpi = 0;
  std::int32_t y_dpi = 0;
  std::int32_t pass_count = 0;
  std::uint64_t swath_count = 0;
  std::uint64_t bitsize = 1;
  bool bidirectional = false;
  std::vector<SwathRecord> swaths;  // swath 0 first
  std::string build_id = "000";
  std::string engine_version;

  // A new document with a fresh UUID and the timestamp of `now`. Fails for an output path
  // without a file name, a clock before 1970, and records whose indices are not 0 to n − 1.
  static std::expected<JobMetadata, engine::RuntimeError> build(
      const JobDescription& job, const SwathRecords& records,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  nlohmann::ordered_json to_json() const;
  // The compact JSON text; fails (JsonSerializationFailed) only for text that is not UTF-8.
  std::expected<std::string, engine::RuntimeError> serialize() const;
};

// The per-swath statistics of a job: an array with one object per swath, in swath order,
// holding ink_counts and processing_millis.
nlohmann::json swath_statistics(std::span<const SwathRecord> swaths);

// Writes `metadata` as the file "metadata.json" in `dir` (created or truncated).
std::expected<void, engine::RuntimeError> write_metadata_json(const std::filesystem::path& dir,
                                                              const JobMetadata& metadata);

}  // namespace zorvane
