// Small text helpers that several layers share. Pure inline functions; safe from any thread.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

// `s` without the white space (as std::isspace in the C locale sees it) at either end.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `s` for quoting in a log line: at most its first `max_bytes` bytes, cut before a UTF-8
// continuation byte and marked with "…" when cut, and control characters written as \xNN, so
// that text a client chose can neither flood a line nor start a new one or drive a terminal.
inline std::string log_excerpt(std::string_view s, std::size_t max_bytes) {
  bool cut = false;
  if (s.size() > max_bytes) {
    cut = true;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s = s.substr(0, end);
  }
  std::string out;
  out.reserve(s.size() + 3);
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  if (cut) out += "\xE2\x80\xA6";  // "…"
  return out;
}

}  // namespace engine
