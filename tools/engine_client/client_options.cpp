#include "engine_client/client_options.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace engine::client {
namespace {

constexpr std::string_view kUsage =
    "usage: engine-client [--host HOST] [--port PORT] [--json] COMMAND ...\n"
    "\n"
    "commands:\n"
    "  version                      print the daemon's version\n"
    "  load IMAGE                   load a TIFF or PNG image and print its facts\n"
    "  thumbnail WIDTH --out FILE   write an AVIF thumbnail of the loaded image\n"
    "  process IMAGE OUTPUT [options]\n"
    "                               load IMAGE, then turn it into printer data in the\n"
    "                               container file OUTPUT\n"
    "\n"
    "process options (default in brackets):\n"
    "  --passes N                   print passes: 1, 2, 4, 8, 16, 32 or 64 [1]\n"
    "  --dpi N                      horizontal resolution in dots per inch [370]\n"
    "  --vdpi N                     vertical resolution in dots per inch [370]\n"
    "  --hcalibration X             horizontal scale correction [1]\n"
    "  --bidirectional              print in both directions [off]\n"
    "  --offsets C,M,Y,K,V          ink offsets in dots and the vertical offset [0,0,0,0,0]\n"
    "  --intensities C,M,Y,K        ink amounts in percent [100,100,100,100]\n"
    "  --no-filter N                0 screens every ink, 1 all but black, 2 none [0]\n"
    "  --profiles IN OUT            ICC profile files of the image and of the printer\n"
    "                               (turns the colour transformation on) [the stored profiles]\n"
    "\n"
    "  --host HOST, --port PORT     the daemon's address [127.0.0.1 5555]\n"
    "  --json                       print every event as one line of JSON, for scripts\n"
    "\n"
    "Paths are made absolute before they are sent: the daemon may run in another directory.\n"
    "Exit status: 0 success, 1 the daemon reported an error or could not be reached, 2 usage.\n";

template <typename T>
std::expected<T, std::string> number(std::string_view option, std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
    if (count == N) {
      return std::unexpected(
          fmt::format("{}: expected {} numbers, got more: \"{}\"", option, N, text));
    }
    auto value = number<std::int32_t>(option, item);
    if (!value) return std::unexpected(value.error());
    values[count++] = *value;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != N) {
    return std::unexpected(
        fmt::format("{}: expected {} numbers, got {}: \"{}\"", option, N, count, text));
  }
  return values;
}

}  // namespace

std::string_view usage_text() { return kUsage; }

std::expected<ClientOptions, std::string> parse_arguments(
    const std::vector<std::string_view>& args) {
  ClientOptions options;
  std::vector<std::string_view> words;
  ProcessCommand process;
  std::optional<std::string> thumbnail_out;
  bool process_options = false;  // an option that only `process` takes was given
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
      return args[++i];
    };
    std::expected<void, std::string> step;
    const auto set = [&step](auto result, auto& into) {
      if (!result) {
        step = std::unexpected(result.error());
      } else {
        into = *result;
      }
    };
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--host") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      options.host = std::string(*v);
    } else if (arg == "--port") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      set(number<std::uint16_t>(arg, *v), options.port);
    } else if (arg == "--out") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      thumbnail_out = std::string(*v);
    } else if (arg == "--passes" || arg == "--dpi" || arg == "--vdpi") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      std::int32_t& field = arg == "--passes" ? process.passes
                            : arg == "--dpi"  ? process.dpi
                                              : process.vdpi;
      set(number<std::int32_t>(arg, *v), field);
      process_options = true;
    } else if (arg == "--hcalibration") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      set(number<double>(arg, *v), process.hcalibration);
      process_options = true;
    } else if (arg == "--bidirectional") {
      process.bidirectional = true;
      process_options = true;
    } else if (arg == "--offsets") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      set(number_list<5>(arg, *v), process.offsets);
      process_options = true;
    } else if (arg == "--intensities") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      set(number_list<4>(arg, *v), process.intensities);
      process_options = true;
    } else if (arg == "--no-filter") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      set(number<std::uint8_t>(arg, *v), process.no_filter);
      process_options = true;
    } else if (arg == "--profiles") {
      if (i + 2 >= args.size()) return std::unexpected("--profiles needs two files, IN and OUT");
      process.profiles =
          std::array<std::string, 2>{std::string(args[i + 1]), std::string(args[i + 2])};
      i += 2;
      process_options = true;
    } else if (arg.size() > 1 && arg.starts_with("-") &&
               !(arg.size() > 1 && (std::isdigit(static_cast<unsigned char>(arg[1])) != 0))) {
      return std::unexpected(fmt::format("unknown option {}", arg));
    } else {
      words.push_back(arg);
    }
    if (!step) return std::unexpected(step.error());
  }
  if (options.help) return options;
  if (words.empty()) return std::unexpected("no command given");

  const std::string_view name = words[0];
  const auto arguments = [&](std::size_t count,
                             std::string_view shape) -> std::expected<void, std::string> {
    if (words.size() - 1 == count) return {};
    return std::unexpected(fmt::format("{} takes {}", name, shape));
  };
  if (process_options && name != "process") {
    return std::unexpected(fmt::format("{} takes no processing options", name));
  }
  if (thumbnail_out && name != "thumbnail") {
    return std::unexpected(fmt::format("{} takes no --out", name));
  }
  if (name == "version") {
    if (auto r = arguments(0, "no arguments"); !r) return std::unexpected(r.error());
    options.command = VersionCommand{};
  } else if (name == "load") {
    if (auto r = arguments(1, "one argument, IMAGE"); !r) return std::unexpected(r.error());
    options.command = LoadCommand{std::string(words[1])};
  } else if (name == "thumbnail") {
    if (auto r = arguments(1, "one argument, WIDTH, and --out FILE"); !r) {
      return std::unexpected(r.error());
    }
    auto width = number<std::uint64_t>("WIDTH", words[1]);
    if (!width) return std::unexpected(width.error());
    if (!thumbnail_out) return std::unexpected("thumbnail needs --out FILE");
    options.command = ThumbnailCommand{*width, *thumbnail_out};
  } else if (name == "process") {
    if (auto r = arguments(2, "two arguments, IMAGE and OUTPUT"); !r) {
      return std::unexpected(r.error());
    }
    process.image = std::string(words[1]);
    process.output = std::string(words[2]);
    options.command = std::move(process);
  } else {
    return std::unexpected(fmt::format("unknown command {}", name));
  }
  return options;
}

nlohmann::json processing_parameters(const ProcessCommand& command) {
  const auto& i = command.intensities;
  const auto& o = command.offsets;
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
