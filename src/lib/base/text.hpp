// Small text helpers that several layers share. Pure inline functions; safe from any thread.
#pragma once

#include <cctype>
#include <string_view>

namespace engine {

// `s` without the white space (as std::isspace in the C locale sees it) at either end.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace engine
