// The command line of engine-client: the daemon's address, the output mode and one command
// (version, load, thumbnail, process) with its arguments; and the JSON processing parameters
// that `process` sends, with every setting defaulted and checked as the request rules say
// (src/rules/request_rules.json, which the daemon and the browser console read too).
//
// Plain values and pure functions; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rules/request_rules_table.hpp"

namespace engine::client {

struct VersionCommand {};

struct LoadCommand {
  std::string image;
};

struct ThumbnailCommand {
  std::uint64_t width = 0;
  std::string out;
};

struct ProcessCommand {
  std::string image;
  std::string output;
  std::int32_t passes = rules::kDefaultPasses;
  std::int32_t dpi = rules::kDefaultDpi;
  std::int32_t vdpi = rules::kDefaultVdpi;
  double hcalibration = rules::kDefaultHcalibration;
  bool bidirectional = rules::kDefaultBidirectional;
  std::array<std::int32_t, 5> offsets = rules::kDefaultOffsets;  // C, M, Y, K, voffset
  std::array<std::int32_t, 4> intensities = rules::kDefaultIntensities;
  std::uint8_t no_filter = rules::kDefaultNoFilter;
  // Input and output ICC profile files; without them the daemon's stored profiles are used.
  std::optional<std::array<std::string, 2>> profiles;
};

// The daemon's whole state, in words (or as JSON with --json).
struct StatusCommand {};

// Stops the job with this id, whoever started it.
struct CancelCommand {
  std::string id;
};

// The newest `limit` job records, of `status` only when given; as a table, CSV or JSON lines.
struct HistoryCommand {
  std::int64_t limit = 20;
  std::string status;
  bool csv = false;
};

// Counts per status and the totals of the completed jobs.
struct TotalsCommand {};

using Command = std::variant<VersionCommand, LoadCommand, ThumbnailCommand, ProcessCommand,
                             StatusCommand, CancelCommand, HistoryCommand, TotalsCommand>;

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 5555;
  bool json = false;    // print the events as received, one JSON object a line
  bool swaths = false;  // `process`: the per-swath table instead of the summary line
  bool help = false;
  bool version = false;  // --version: this client's own version, not the daemon's
  Command command;
};

// The client's exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The text printed by --help: commands, options, defaults and exit statuses.
std::string usage_text();

// "engine-client 0.6.5", printed by --version.
std::string version_text();

// Reads the arguments after the program name, as `--option value` or `--option=value`. The
// error is one line that names the argument at fault.
std::expected<ClientOptions, std::string> parse_arguments(
    const std::vector<std::string_view>& args);

// What the daemon would refuse in `command`, checked before anything is sent; the text names
// the option and what is accepted. Empty when the daemon accepts it.
std::string refusal(const ProcessCommand& command);

// The same for the print raster and the job's size, which need the loaded image's size in pixels.
std::string raster_refusal(const ProcessCommand& command, std::uint64_t image_width,
                           std::uint64_t image_height);

// What the daemon accepts but treats in a way a user may not expect, one line each.
std::vector<std::string> surprises(const ProcessCommand& command);

// The `parameters` record of processImage for `command`, by member name.
nlohmann::json processing_parameters(const ProcessCommand& command);

}  // namespace engine::client
