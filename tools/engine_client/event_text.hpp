// Readable text for what the daemon sends: an error value, the facts of a loaded image, the
// per-swath statistics table, a progress line or bar; and the AVIF bytes inside a thumbnail's
// data URI.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace engine::client {

// An error event's data in one line: {"loadError":{"Io":"No such file"}} reads
// "loadError: Io: No such file".
std::string error_text(const nlohmann::json& error);

// The "image-loaded" data as a few aligned lines.
std::string image_facts_text(const nlohmann::json& facts);

// The "image-stats" data as a table: one line per swath with the dots of each ink and the
// milliseconds, and a total line.
std::string statistics_table(const nlohmann::json& statistics);

// A span of seconds as "0:07", "12:34" or "1:02:03".
std::string duration_text(double seconds);

// What a progress step adds after the stage: the time so far and, once the job is under way,
// the estimate of the time left at the rate so far ("0:12 elapsed, about 0:30 left").
std::string timing_text(std::int64_t percent, double elapsed_seconds);

// A progress step as a line for logs ("47% slicing_swath_3_4") or as a terminal bar of
// `width` cells that overwrites itself. `stage` is shown as given.
std::string progress_line(std::int64_t percent, std::string_view stage);
std::string progress_bar(std::int64_t percent, std::string_view stage, std::size_t width = 30);

// One line for the whole job out of the "image-stats" data: swaths, dots per ink, time taken.
std::string statistics_summary(const nlohmann::json& statistics, double elapsed_seconds);

// The spinner frame for a wait that has lasted `elapsed_seconds`, as a line that overwrites
// itself: "\r| making the thumbnail  0:03".
std::string spinner_line(std::string_view what, double elapsed_seconds);

// The bytes of a "data:image/avif;base64," URI.
std::expected<std::vector<std::uint8_t>, std::string> decode_avif_data_uri(std::string_view uri);

}  // namespace engine::client
