// Logging to the standard error stream, filtered by module path.
//
// init() reads ENGINE_LOG (the filter) and ENGINE_LOG_STYLE (colour: auto, always, never) once,
// before anything logs. The filter is a comma-separated list of directives: a bare level, a bare
// module-path prefix (every level), or prefix=level; the longest matching prefix decides. An
// optional "/regex" keeps only messages whose text matches. A line reads
// "[2021-03-04T10:15:30Z INFO  engine] text"; continuation lines are indented by 4 blanks.
// Every function may be called from any thread; a record is written with one write call.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace engine::log {

enum class Level : int { Off = 0, Error, Warn, Info, Debug, Trace };

std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);  // "ERROR", "WARN", ...

class Filter {
 public:
  // Parses a filter text; the warnings about skipped parts are appended to `warnings`, one line
  // each, in the exact words printed to the error stream.
  static Filter parse(std::string_view filter_text, std::string& warnings);
  // debug for everything, with the server machinery and the encoder held to their own levels.
  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const;
  bool message_passes(std::string_view message) const;

 private:
  struct Directive {
    std::string prefix;  // empty: applies to every target
    Level level;
  };
  std::vector<Directive> directives_;  // shortest prefix first
  std::shared_ptr<const std::regex> message_filter_;
};

// The log target of the process entry and the engine core (worker, relay, RPC methods).
inline constexpr std::string_view kEngineTarget = "engine";

// Log targets of the server machinery (not the program's own modules).
inline constexpr std::string_view kServerTarget = "ws_server";
inline constexpr std::string_view kProtocolTarget = "ws_protocol";
inline constexpr std::string_view kRpcTarget = "jsonrpc";

// One log line (with its line break) as it is written.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when, bool colour);

// Sets up logging from the environment; later calls do nothing.
void init();
// Sets up logging explicitly (tests).
void init(Filter filter, bool colour);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace engine::log
