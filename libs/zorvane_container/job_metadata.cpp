/*
 * Gathers a job's description, its swath records and a time into one metadata value, then turns
 * that value into JSON text and a file. Building checks the inputs and puts the swaths in index
 * order; the later steps rely on that order and don't check it again. Writing goes through
 * serializing, which goes through the JSON tree, and failures come back as error values.
 */
#include "zorvane_container/job_metadata.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/unique_fd.hpp"
#include "lib/base/version.hpp"
#include "zorvane_container/file_io.hpp"
#include "zorvane_container/output_path.hpp"
#include "zorvane_container/uuid.hpp"

namespace zorvane {

namespace {

using engine::RuntimeError;

// Shared by both JSON types: ordered_json keeps insertion order and plain json sorts its keys,
// which for these two names gives the same order.
template <class Json>
Json swath_json(const SwathRecord& swath) {
  Json object = Json::object();
  object["ink_counts"] = swath.ink_counts;
  object["processing_millis"] = swath.processing_millis;
  return object;
}

}  // namespace

std::expected<JobMetadata, RuntimeError> JobMetadata::build(
    const JobDescription& job, const SwathRecords& records,
    std::chrono::system_clock::time_point now) {
  JobMetadata metadata;
  auto filename = output_file_name(job.output_path);
  if (!filename) {
    return std::unexpected(RuntimeError::invalid_parameters(
        fmt::format("output_path must end in a file name, got \"{}\"", job.output_path.string())));
  }
  metadata.filename = std::move(*filename);

  const auto since_epoch = now.time_since_epoch();
  // Tested before the cast to seconds, which rounds toward zero: half a second before 1970 would
  // otherwise pass as 0, and earlier times would wrap to huge unsigned values.
  if (since_epoch.count() < 0) {
    return std::unexpected(RuntimeError::invalid_system_clock(
        "the system clock is set before 1970-01-01 00:00:00 UTC"));
  }
  metadata.timestamp = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  metadata.swaths.reserve(records.size());
  // Looks up each index from 0 instead of iterating, so gaps show: records 0, 1 and 3 fail with
  // "no record for swath 2 of 3". No records at all gives an empty list.
  for (std::uint64_t index = 0; index < records.size(); ++index) {
    auto record = records.find(index);
    if (record == records.end()) {
      return std::unexpected(RuntimeError::processing_failed(
          fmt::format("no record for swath {} of {}", index, records.size())));
    }
    metadata.swaths.push_back(record->second);
  }

  // A given id is taken as it stands, without a check of its form.
  metadata.uuid = job.uuid.empty() ? make_uuid_v4() : job.uuid;
  metadata.width = job.width;
  metadata.height = job.height;
  metadata.x_dpi = job.dpi;
  metadata.y_dpi = job.vdpi;
  metadata.pass_count = job.passes;
  metadata.swath_count = metadata.swaths.size();
  metadata.bidirectional = job.bidirectional;
  metadata.engine_version = engine::kEngineVersion;
  return metadata;
}

nlohmann::ordered_json JobMetadata::to_json() const {
  // Made an array explicitly, so that a job without swaths gives [] and not null.
  nlohmann::ordered_json swath_array = nlohmann::ordered_json::array();
  for (const SwathRecord& swath : swaths) {
    swath_array.push_back(swath_json<nlohmann::ordered_json>(swath));
  }
  nlohmann::ordered_json engine_metadata = nlohmann::ordered_json::object();
  engine_metadata["build_id"] = build_id;
  engine_metadata["version"] = engine_version;

  // Members appear in the text in the order they are first assigned here, so moving a line changes
  // the document.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["uuid"] = uuid;
  document["timestamp"] = timestamp;
  document["version"] = version;
  document["filetype"] = filetype;
  document["filename"] = filename;
  document["width"] = width;
  document["height"] = height;
  document["x_dpi"] = x_dpi;
  document["y_dpi"] = y_dpi;
  document["pass_count"] = pass_count;
  document["swath_count"] = swath_count;
  document["bitsize"] = bitsize;
  document["bidirectional"] = bidirectional;
  document["swaths"] = std::move(swath_array);
  document["engine_metadata"] = std::move(engine_metadata);
  return document;
}

std::expected<std::string, RuntimeError> JobMetadata::serialize() const {
  // dump() throws on strings that are not UTF-8, which a file name taken from a path can be.
  try {
    return to_json().dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RuntimeError::json_serialization_failed(e.what()));
  }
}

nlohmann::json swath_statistics(std::span<const SwathRecord> swaths) {
  nlohmann::json array = nlohmann::json::array();
  for (const SwathRecord& swath : swaths) array.push_back(swath_json<nlohmann::json>(swath));
  return array;
}

std::expected<void, RuntimeError> write_metadata_json(const std::filesystem::path& dir,
                                                      const JobMetadata& metadata) {
  // Serialized before the file is opened, so a failure here leaves an existing metadata.json
  // untouched.
  auto text = metadata.serialize();
  if (!text) return std::unexpected(text.error());
  const std::filesystem::path path = dir / "metadata.json";
  engine::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return os_error(errno);
  auto written = write_all(fd.get(), std::as_bytes(std::span(text->data(), text->size())));
  // Closed here only after a full write, so a close error cannot hide the write's own.
  if (written && fd.close() != 0) written = os_error(errno);
  // A half-written document must not be packed by mistake.
  if (!written) ::unlink(path.c_str());
  return written;
}

}  // namespace zorvane
