/*
 * Turns the argument list into a ClientOptions value and judges a process command before it is
 * sent. parse_arguments lets CLI11 fill the members of a Parser, then moves the values of the
 * command that was given into the variant. A ProcessCommand can then go through refusal, through
 * raster_refusal once the image size is known, and through surprises; an empty result means
 * nothing to report, and the wording comes from check_sentence. processing_parameters lays out the
 * same command as JSON. Nothing is kept between calls.
 */
#include "engine_client/client_options.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine_client/error_sentences.hpp"
#include "lib/base/saturating.hpp"
#include "rules/request_rules.hpp"

namespace engine::client {
namespace {

// --profiles turns the colour transformation on; without it the daemon's stored profiles serve.
static_assert(!rules::kDefaultIccTransformation && rules::kDefaultInputProfile.empty() &&
                  rules::kDefaultOutputProfile.empty(),
              "engine-client's default is the stored profiles");

// Writes defaults into the help in the form that number_list reads back: {1, 2, 3, 4} becomes
// "1,2,3,4".
template <std::size_t N>
std::string comma_list(const std::array<std::int32_t, N>& values) {
  return fmt::format("{}", fmt::join(values, ","));
}

constexpr std::string_view kDescription =
    "Drives the engine daemon: loads an image, makes its thumbnail, turns it into printer "
    "data.\nPaths are made absolute before they are sent: the daemon may run in another "
    "directory.";

// The statuses are written out by hand and have to agree with kExitSuccess, kExitFailure and
// kExitUsage.
constexpr std::string_view kFooter =
    "Ctrl-C during `load`, `thumbnail` or `process` asks the daemon to cancel the job and waits "
    "for it "
    "to stop; a second Ctrl-C quits at once and leaves the job running.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the daemon reported an error, the job was cancelled, or the daemon could not be "
    "reached\n"
    "  2  usage: an unknown option, a missing or malformed argument, or settings the daemon "
    "would refuse";
// Reads the whole of `text` as one number, or returns an error that names `option`. from_chars
// ignores the locale and takes no leading space or plus sign, so " 5" and "+5" are errors.
template <typename T>
std::expected<T, std::string> number(std::string_view option, std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number followed by anything else is refused as well: for "12x" from_chars succeeds but stops
  // at the x, short of the end. A value outside T, such as 3000000000 for int32, sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::unexpected(fmt::format("{}: not a valid number: \"{}\"", option, text));
  }
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) {
      return std::unexpected(fmt::format("{}: not a finite number: \"{}\"", option, text));
    }
  }
  return value;
}

// Splits `text` at its commas into exactly N integers. Empty items are not skipped: with N = 4,
// "1,,3,4" fails in number() on the empty second item.
template <std::size_t N>
std::expected<std::array<std::int32_t, N>, std::string> number_list(std::string_view option,
                                                                    std::string_view text) {
  std::array<std::int32_t, N> values{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Stands before the item is read and stored, so it keeps the write below inside the array. It
    // also decides the message: with N = 4, "1,2,3,4,x" has too many numbers, not a malformed one.
    if (count == N) {
      return std::unexpected(
          fmt::format("{}: expected {} numbers, got more: \"{}\"", option, N, text));
    }
    auto value = number<std::int32_t>(option, item);
    if (!value) return std::unexpected(value.error());
    values[count++] = *value;
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals text.size(), which substr still accepts; the next round
    // then sees an empty item.
    start = comma + 1;
  }
  if (count != N) {
    return std::unexpected(
        fmt::format("{}: expected {} numbers, got {}: \"{}\"", option, N, count, text));
  }
  return values;
}

// The parser and the values it fills, which live as long as it does.
struct Parser {
  // The options registered on app write straight into the members below through references, so a
  // Parser has to stay where it was built.
  CLI::App app{std::string(kDescription), "engine-client"};
  ClientOptions options;
  ProcessCommand process;
  LoadCommand load;
  ThumbnailCommand thumbnail;
  // The two lists stay text until parse_arguments hands them to number_list; while one is empty,
  // the default in `process` stands.
  std::string offsets;
  std::string intensities;
  // An int, so that Range(0, 255) limits the value before parse_arguments narrows it to uint8_t;
  // 256 is an error instead of becoming 0.
  int no_filter = rules::kDefaultNoFilter;
  std::vector<std::string> profiles;
  // app owns the subcommands. The pointers are kept to ask each one after the parse whether it was
  // given.
  CLI::App* version_command = nullptr;
  CLI::App* load_command = nullptr;
  CLI::App* thumbnail_command = nullptr;
  CLI::App* process_command = nullptr;
  CancelCommand cancel;
  HistoryCommand history;
  CLI::App* status_command = nullptr;
  CLI::App* cancel_command = nullptr;
  CLI::App* history_command = nullptr;
  CLI::App* totals_command = nullptr;

  // Registers all options and commands. CLI11 subcommands take over the help flag and the
  // fallthrough setting from their parent at the moment they are added, so both are set before the
  // first add_subcommand.
  Parser() {
    app.footer(std::string(kFooter));
    app.set_help_flag("-h,--help", "print this help and exit");
    app.add_flag("--version", options.version, "print engine-client's version and exit");
    // capture_default_str shows the value the bound member holds now, so the defaults in the help
    // come from the member initialisers.
    app.add_option("--host", options.host, "the daemon's host")->capture_default_str();
    app.add_option("--port", options.port, "the daemon's port")->capture_default_str();
    app.add_flag("--json", options.json, "print every event as one line of JSON, for scripts");
    // Options of the whole client are also taken after the command.
    app.fallthrough();
    // At most one command. None is allowed here because --version stands alone; parse_arguments
    // reports a missing command itself.
    app.require_subcommand(0, 1);

    version_command = app.add_subcommand("version", "print the daemon's version");
    status_command = app.add_subcommand(
        "status", "print the daemon's state: the loaded image, the running job, the queue");
    cancel_command = app.add_subcommand("cancel", "stop the job with this id, whoever started it");
    cancel_command->add_option("ID", cancel.id, "the job's id (status shows it)")->required();
    history_command = app.add_subcommand("history", "print the newest job records");
    history_command->add_option("--limit", history.limit, "how many records")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{100000}))
        ->capture_default_str();
    history_command->add_option("--status", history.status,
                                "only records of this status: running, completed, cancelled, "
                                "failed or interrupted");
    history_command->add_flag(
        "--csv", history.csv,
        "print CSV: a header of the record's member names, then a line a job");
    totals_command = app.add_subcommand(
        "totals", "print the count of jobs per status and the totals of the completed ones");
    load_command = app.add_subcommand("load", "load a TIFF or PNG image and print its facts");
    load_command->add_option("IMAGE", load.image, "a .tif, .tiff or .png file")->required();
    thumbnail_command =
        app.add_subcommand("thumbnail", "write an AVIF thumbnail of the loaded image");
    thumbnail_command->add_option("WIDTH", thumbnail.width, "the longer side in pixels")
        ->required();
    thumbnail_command->add_option("--out", thumbnail.out, "the AVIF file to write")->required();

    CLI::App& p = *app.add_subcommand(
        "process", "load IMAGE, then turn it into printer data in the container file OUTPUT");
    process_command = &p;
    p.add_option("IMAGE", process.image, "a .tif, .tiff or .png file")->required();
    p.add_option("OUTPUT", process.output, "the container file to write")->required();
    // The parser only checks that these settings are numbers of the right type. Whether a pass
    // count is supported or a resolution is positive is left to refusal, which has the table's
    // sentences for it.
    p.add_option("--passes", process.passes, "print passes: " + rules::pass_counts_text("or"))
        ->capture_default_str();
    p.add_option("--dpi", process.dpi, "horizontal resolution in dots per inch")
        ->capture_default_str();
    p.add_option("--vdpi", process.vdpi, "vertical resolution in dots per inch")
        ->capture_default_str();
    p.add_option("--hcalibration", process.hcalibration, "horizontal scale correction")
        ->capture_default_str();
    // If the default became true, giving the flag would change nothing, so the build stops here.
    static_assert(!rules::kDefaultBidirectional, "--bidirectional is a flag that turns it on");
    p.add_flag("--bidirectional", process.bidirectional,
               "print in both directions (default: one direction)");
    // The bound string is empty at this point and has no default to show, so the description
    // spells out the list from the rules.
    p.add_option("--offsets", offsets,
                 fmt::format("ink offsets in dots, C,M,Y,K, and the vertical offset V (default {})",
                             comma_list(rules::kDefaultOffsets)))
        ->type_name("C,M,Y,K,V");
    p.add_option("--intensities", intensities,
                 fmt::format("ink amounts in percent, 0 to 100 (default {})",
                             comma_list(rules::kDefaultIntensities)))
        ->type_name("C,M,Y,K");
    p.add_option("--no-filter", no_filter,
                 fmt::format("which inks are screened: 0 all four, 1 all but black (black is "
                             "printed wherever it is set), 2 none (default {})",
                             rules::kDefaultNoFilter))
        ->check(CLI::Range(0, 255))
        ->type_name("N");
    // Takes exactly two files and no more, so positionals may follow: in `process --profiles a.icc
    // b.icc in.tif out.bin` the last two are still IMAGE and OUTPUT.
    p.add_option("--profiles", profiles,
                 "ICC profile files of the image and of the printer; turns the colour "
                 "transformation on (default: the stored profiles)")
        ->expected(2)
        ->allow_extra_args(false)
        ->type_name("IN OUT");
    // Kept in options, not in `process`, because it changes only what the client prints;
    // processing_parameters never sees it.
    p.add_flag("--swaths", options.swaths,
               "print each swath's dots and time (default: one summary line)");
  }
};

}  // namespace

// Builds a Parser without parsing anything, so the defaults shown are the initial ones. The All
// mode writes out every subcommand with its options instead of only listing them.
std::string usage_text() {
  Parser parser;
  return parser.app.help("", CLI::AppFormatMode::All);
}

std::string version_text() { return fmt::format("engine-client {}", ENGINE_VERSION); }

// CLI11 reports problems by throwing; they are turned into the error string here. What it cannot
// check alone, such as the number lists and options that exclude each other, is checked after the
// parse.
std::expected<ClientOptions, std::string> parse_arguments(
    const std::vector<std::string_view>& args) {
  Parser parser;
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    parser.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come first, or a request for help
    // would be returned as an error.
    parser.options.help = true;
    return parser.options;
  } catch (const CLI::ParseError& e) {
    return std::unexpected(std::string(e.what()));
  }
  ClientOptions options = std::move(parser.options);
  // `command` still holds VersionCommand, the variant's first alternative, which asks for the
  // daemon's version. A caller therefore has to look at `help` and `version` before `command`.
  if (options.version) return options;
  // require_subcommand lets at most one command through, so the order of these branches does not
  // matter.
  if (parser.version_command->parsed()) {
    options.command = VersionCommand{};
  } else if (parser.status_command->parsed()) {
    options.command = StatusCommand{};
  } else if (parser.cancel_command->parsed()) {
    options.command = std::move(parser.cancel);
  } else if (parser.history_command->parsed()) {
    // --json belongs to the whole client and --csv to history, so the conflict is found only once
    // both are parsed.
    if (parser.history.csv && options.json) {
      return std::unexpected("history: --csv and --json cannot be given together");
    }
    options.command = std::move(parser.history);
  } else if (parser.totals_command->parsed()) {
    options.command = TotalsCommand{};
  } else if (parser.load_command->parsed()) {
    options.command = std::move(parser.load);
  } else if (parser.thumbnail_command->parsed()) {
    options.command = std::move(parser.thumbnail);
  } else if (parser.process_command->parsed()) {
    ProcessCommand& process = parser.process;
    // A given list replaces all five defaults together; there is no way to set just one of them.
    if (!parser.offsets.empty()) {
      auto values = number_list<5>("--offsets", parser.offsets);
      if (!values) return std::unexpected(values.error());
      process.offsets = *values;
    }
    if (!parser.intensities.empty()) {
      auto values = number_list<4>("--intensities", parser.intensities);
      if (!values) return std::unexpected(values.error());
      process.intensities = *values;
    }
    // "inf" and "nan" can be read as a double. refusal would let infinity pass, as it is greater
    // than 0, and JSON has no way to write it.
    if (!std::isfinite(process.hcalibration)) {
      return std::unexpected(
          fmt::format("--hcalibration: not a finite number: {}", process.hcalibration));
    }
    process.no_filter = static_cast<std::uint8_t>(parser.no_filter);
    // The option takes two values, so a list that is not empty has both elements.
    if (!parser.profiles.empty()) {
      process.profiles = std::array<std::string, 2>{parser.profiles[0], parser.profiles[1]};
    }
    options.command = std::move(process);
  } else {
    return std::unexpected(
        "no command given: version, load, thumbnail, process, status, cancel, history or totals");
  }
  if (options.swaths && !std::holds_alternative<ProcessCommand>(options.command)) {
    return std::unexpected("--swaths is an option of process only");
  }
  return options;
}

// Reports only the first problem found. It needs no image, so it can run before the daemon is
// asked for anything.
std::string refusal(const ProcessCommand& command) {
  if (!rules::is_supported_pass_count(command.passes)) {
    return check_sentence("passes",
                          {{"option", "--passes"}, {"value", fmt::format("{}", command.passes)}});
  }
  // The settings that must be positive, in the table's order; each has an option of its name.
  for (const std::string_view name : rules::kPositiveFields) {
    // Any name other than dpi and vdpi is read as hcalibration, so a new entry in kPositiveFields
    // needs its own branch here and in `positive` below.
    const std::string value = name == "dpi"    ? fmt::format("{}", command.dpi)
                              : name == "vdpi" ? fmt::format("{}", command.vdpi)
                                               : fmt::format("{}", command.hcalibration);
    const bool positive = name == "dpi"    ? command.dpi > 0
                          : name == "vdpi" ? command.vdpi > 0
                                           : command.hcalibration > 0.0;
    if (!positive) {
      return check_sentence(name, {{"option", fmt::format("--{}", name)}, {"value", value}});
    }
  }
  // Only the four ink offsets count; the fifth element, voffset, is left out. Offsets
  // 10,-5,0,3,200 have a spread of 15.
  const auto [low, high] =
      std::minmax_element(command.offsets.begin(), command.offsets.begin() + 4);
  // Widened before subtracting: the extremes of int32 are 4294967295 apart, which int32 cannot
  // hold. A spread equal to the maximum is accepted.
  const std::int64_t spread = std::int64_t{*high} - std::int64_t{*low};
  if (spread > rules::kMaxInkOffsetSpread) {
    return check_sentence("offsets", {{"option", "--offsets"},
                                      {"spread", fmt::format("{}", spread)},
                                      {"max", fmt::format("{}", rules::kMaxInkOffsetSpread)}});
  }
  return {};
}

std::string raster_refusal(const ProcessCommand& command, std::uint64_t image_width,
                           std::uint64_t image_height) {
  // The daemon's print size: pixels times dots per pixel (dpi / 370), truncated.
  constexpr auto kPixelsPerInch = static_cast<double>(rules::kImagePixelsPerInch);
  // An image 1000 pixels wide at 740 dpi and hcalibration 1 gives 1000 * 2 = 2000 dots; one pixel
  // at 360 dpi gives 0.97, cut to 0. Keep the order of the operations: a different rounding in the
  // last bit can move the truncated result by a whole dot.
  const std::uint64_t width =
      truncate_to_u64(static_cast<double>(image_width) *
                      ((static_cast<double>(command.dpi) / kPixelsPerInch) * command.hcalibration));
  const std::uint64_t height = truncate_to_u64(
      static_cast<double>(image_height) * (static_cast<double>(command.vdpi) / kPixelsPerInch));
  // A size of zero is tested before the offsets are added, since the spread could otherwise hide
  // an empty raster.
  if (width == 0) {
    return check_sentence("raster_width",
                          {{"dpi_option", "--dpi"},
                           {"dpi", fmt::format("{}", command.dpi)},
                           {"hcalibration_option", "--hcalibration"},
                           {"hcalibration", fmt::format("{}", command.hcalibration)},
                           {"width", fmt::format("{}", image_width)}});
  }
  if (height == 0) {
    return check_sentence("raster_height", {{"option", "--vdpi"},
                                            {"value", fmt::format("{}", command.vdpi)},
                                            {"height", fmt::format("{}", image_height)}});
  }
  // The job: the print width plus the ink offset spread, the print height plus |voffset| when
  // bidirectional.
  const auto [low, high] =
      std::minmax_element(command.offsets.begin(), command.offsets.begin() + 4);
  const auto spread = static_cast<std::uint64_t>(std::int64_t{*high} - std::int64_t{*low});
  // A plain sum could wrap round to a small number and pass the limit below.
  const std::uint64_t job_width = saturating_add(width, spread);
  if (job_width > rules::kMaxJobWidth) {
    return check_sentence("job_width", {{"dpi_option", "--dpi"},
                                        {"dpi", fmt::format("{}", command.dpi)},
                                        {"hcalibration_option", "--hcalibration"},
                                        {"hcalibration", fmt::format("{}", command.hcalibration)},
                                        {"width", fmt::format("{}", job_width)},
                                        {"max", fmt::format("{}", rules::kMaxJobWidth)}});
  }
  // Widened first, because the absolute value of the lowest int32 does not fit in an int32. A
  // voffset of -30 adds 30 rows when bidirectional and none otherwise.
  const std::uint64_t gap =
      command.bidirectional ? static_cast<std::uint64_t>(std::abs(std::int64_t{command.offsets[4]}))
                            : 0;
  const std::uint64_t job_height = saturating_add(height, gap);
  if (job_height > rules::kMaxJobHeight) {
    return check_sentence("job_height", {{"option", "--vdpi"},
                                         {"value", fmt::format("{}", command.vdpi)},
                                         {"height", fmt::format("{}", job_height)},
                                         {"max", fmt::format("{}", rules::kMaxJobHeight)}});
  }
  return {};
}

// These lines are notes, not refusals, so all that apply are collected instead of stopping at the
// first.
std::vector<std::string> surprises(const ProcessCommand& command) {
  std::vector<std::string> lines;
  if (command.no_filter > 2) {
    lines.push_back(check_sentence(
        "no_filter", {{"option", "--no-filter"}, {"value", fmt::format("{}", command.no_filter)}}));
  }
  // Same order as `intensities`, since one index serves both arrays.
  constexpr std::array<std::string_view, 4> kInks{"cyan", "magenta", "yellow", "black"};
  for (std::size_t k = 0; k < kInks.size(); ++k) {
    const std::int32_t amount = command.intensities[k];
    if (amount > 100) {
      // The threshold is the largest whole percentage that, scaled by the amount, stays within
      // 100: for 150 it is 10000 / 150 = 66, and 66 * 1.5 = 99. The branch guarantees a divisor
      // above 100.
      lines.push_back(check_sentence("intensity_above_100",
                                     {{"option", "--intensities"},
                                      {"ink", std::string(kInks[k])},
                                      {"value", fmt::format("{}", amount)},
                                      {"threshold", fmt::format("{}", 10000 / amount)}}));
    } else if (amount < 0) {
      lines.push_back(check_sentence("intensity_below_0", {{"option", "--intensities"},
                                                           {"ink", std::string(kInks[k])},
                                                           {"value", fmt::format("{}", amount)}}));
    }
  }
  return lines;
}

// Without profiles both names are sent as empty strings and icc_transformation as false; with
// them, both names are set and it is true. The two states cannot mix, because all three come from
// the same optional.
nlohmann::json processing_parameters(const ProcessCommand& command) {
  const auto& i = command.intensities;
  const auto& o = command.offsets;
  // nlohmann::json makes an object of a braced list when every element is a pair that starts with
  // a string.
  return {
      {"intensities", {{"cyan", i[0]}, {"magenta", i[1]}, {"yellow", i[2]}, {"black", i[3]}}},
      {"offsets",
       {{"cyan", o[0]}, {"magenta", o[1]}, {"yellow", o[2]}, {"black", o[3]}, {"voffset", o[4]}}},
      {"general",
       {{"hcalibration", command.hcalibration},
        {"vdpi", command.vdpi},
        {"dpi", command.dpi},
        {"passes", command.passes},
        {"bidirectional", command.bidirectional},
        {"input_profile", command.profiles ? (*command.profiles)[0] : std::string()},
        {"output_profile", command.profiles ? (*command.profiles)[1] : std::string()},
        {"icc_transformation", command.profiles.has_value()},
        {"no_filter", command.no_filter}}},
  };
}

}  // namespace engine::client
