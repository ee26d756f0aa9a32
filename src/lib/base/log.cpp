/*
 * Decides which log records are wanted, formats them and writes them to standard error. init turns
 * ENGINE_LOG into a Filter and ENGINE_LOG_STYLE into a colour choice and stores both in one
 * process-wide State, which enabled and write consult. A record must pass the level set for its
 * target and then the optional message regex. The filter is read without the lock, so init has to
 * finish before other threads log.
 */
#include "lib/base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "lib/base/text.hpp"

namespace engine::log {
namespace {

// The member defaults make logging work before init has run: the default filter, without colour.
struct State {
  std::mutex mutex;  // serialises initialisation and writes
  bool initialised = false;
  Filter filter = Filter::default_filter();
  bool colour = false;
};

// Built on the first call, which the language guarantees to happen once even with concurrent
// callers.
State& state() {
  static State s;
  return s;
}

// The sequence stays in force until a reset, which format_record writes after the level text.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[36m";
    case Level::Off:
      break;
  }
  return "";
}

}  // namespace

// Ignores case but wants the whole word: "WARN" is a level, "warning" is not, and Filter::parse
// then takes a lone "warning" for a target name.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters, because tolower is undefined for the negative values a
  // plain char can hold.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

// Reads comma-separated directives, optionally followed by '/' and a regex. "info,net=debug/time"
// gives Info for every target, Debug for targets starting with "net", and lets through only
// messages containing "time". Problems are appended to `warnings` for the caller to show, and a
// bad directive is skipped without losing the others.
Filter Filter::parse(std::string_view filter_text, std::string& warnings) {
  Filter filter;
  std::string_view mods = filter_text;
  std::optional<std::string_view> regex_text;
  if (auto slash = filter_text.find('/'); slash != std::string_view::npos) {
    if (filter_text.find('/', slash + 1) != std::string_view::npos) {
      warnings += fmt::format("warning: invalid logging spec '{}', ignoring it (too many '/'s)\n",
                              filter_text);
      return filter;
    }
    mods = filter_text.substr(0, slash);
    regex_text = filter_text.substr(slash + 1);
  }

  std::size_t start = 0;
  // At the last directive comma becomes mods.size(), so start ends one past it and stops the loop.
  // A start equal to the size, as after a trailing comma, is still valid for substr and yields an
  // empty directive.
  while (start <= mods.size()) {
    std::size_t comma = mods.find(',', start);
    if (comma == std::string_view::npos) comma = mods.size();
    std::string_view directive = trim(mods.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;

    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // A lone word is tried as a level first, so a target named like a level needs the
      // "name=level" form.
      if (auto level = parse_level(directive)) {
        filter.directives_.push_back({"", *level});
      } else {
        filter.directives_.push_back({std::string(directive), Level::Trace});
      }
      continue;
    }
    std::string_view name = directive.substr(0, eq);
    std::string_view level_text = directive.substr(eq + 1);
    // "net=" means the same as "net" alone: everything down to Trace.
    std::optional<Level> level =
        level_text.empty() ? std::optional(Level::Trace) : parse_level(level_text);
    if (level_text.find('=') != std::string_view::npos || !level) {
      warnings += fmt::format("warning: invalid logging spec '{}', ignoring it\n", directive);
      continue;
    }
    filter.directives_.push_back({std::string(name), *level});
  }

  if (regex_text) {
    try {
      filter.message_filter_ = std::make_shared<const std::regex>(std::string(*regex_text));
    } catch (const std::regex_error& e) {
      // The message filter stays unset, so the directives still apply and no message is held back
      // by its text.
      warnings += fmt::format("warning: invalid regex filter - {}\n", e.what());
    }
  }

  // With nothing left, only errors are logged.
  if (filter.directives_.empty()) filter.directives_.push_back({"", Level::Error});
  // Longest prefix decides: keep them ordered by length, a later equal prefix replacing an
  // earlier one.
  std::ranges::stable_sort(filter.directives_, {},
                           [](const Directive& d) { return d.prefix.size(); });
  return filter;
}

Filter Filter::default_filter() {
  std::string ignored;
  return parse("debug,ws_server=warn,ws_protocol=warn,rav1e=warn,jsonrpc=error,jsonrpc::io=warn",
               ignored);
}

// Walks from the longest prefix to the shortest and lets the first match decide. With the default
// filter, target "jsonrpc::io" meets its own entry (Warn) before "jsonrpc" (Error) and "" (Debug).
// When no prefix matches, even errors are dropped: "net=debug" alone silences target "disk".
bool Filter::enabled(Level level, std::string_view target) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (target.starts_with(it->prefix)) return level <= it->level;
  }
  return false;
}

// The pattern may match anywhere in the message; the time, level and target are not searched.
bool Filter::message_passes(std::string_view message) const {
  if (!message_filter_) return true;
  return std::regex_search(message.begin(), message.end(), *message_filter_);
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when, bool colour) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, so several threads can format records at once.
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

  std::string text;
  text.reserve(message.size() + 64);
  // Padded to the longest level name, so that targets line up: "INFO " beside "ERROR".
  const std::string level_text = fmt::format("{:<5}", level_name(level));
  if (colour) {
    text += fmt::format("\x1b[2m[\x1b[0m{} {}{}\x1b[0m {}\x1b[2m]\x1b[0m ", stamp,
                        level_colour(level), level_text, target);
  } else {
    text += fmt::format("[{} {} {}] ", stamp, level_text, target);
  }
  for (char c : message) {
    text += c;
    // Indents continuation lines, so that a line starting with '[' in the message does not look
    // like a new record.
    if (c == '\n') text += "    ";
  }
  text += '\n';
  return text;
}

void init(Filter filter, bool colour) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
  s.colour = colour;
  s.initialised = true;
}

// Does nothing after an earlier initialisation, so settings given through the other overload are
// kept.
void init() {
  State& s = state();
  {
    // The lock is released at the end of this block because the other init, called below, takes
    // the same mutex, which is not recursive.
    std::lock_guard lock(s.mutex);
    if (s.initialised) return;
  }
  std::string warnings;
  Filter filter = Filter::default_filter();
  // An empty ENGINE_LOG differs from an unset one: it parses to no directives and so logs errors
  // only.
  if (const char* filter_text = std::getenv("ENGINE_LOG"))
    filter = Filter::parse(filter_text, warnings);
  if (!warnings.empty()) std::fwrite(warnings.data(), 1, warnings.size(), stderr);

  std::string_view style = "auto";
  if (const char* s_env = std::getenv("ENGINE_LOG_STYLE")) style = s_env;
  // Any value other than "always" and "never" acts like "auto": colour only when standard error is
  // a terminal.
  const bool colour = style == "always" || (style != "never" && ::isatty(STDERR_FILENO) == 1);
  init(std::move(filter), colour);
}

bool enabled(Level level, std::string_view target) {
  // The filter is set once at start-up, before other threads exist.
  return state().filter.enabled(level, target);
}

// Repeats the level check, so a caller that did not ask enabled first is filtered too.
void write(Level level, std::string_view target, std::string_view message) {
  State& s = state();
  if (!s.filter.enabled(level, target) || !s.filter.message_passes(message)) return;
  // Formatted before the lock is taken, so threads wait for each other only during the output
  // itself.
  const std::string line =
      format_record(level, target, message, std::chrono::system_clock::now(), s.colour);
  std::lock_guard lock(s.mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace engine::log
