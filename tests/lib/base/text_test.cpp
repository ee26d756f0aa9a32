#include "lib/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace engine {
namespace {

TEST(LogExcerpt, CutsAtTheLimitOnACharacterBoundaryAndEscapesControls) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde" + ellipsis},
      {std::string(10'000, 'x'), 200, std::string(200, 'x') + ellipsis},
      {"abcd" + e_acute, 5, "abcd" + ellipsis},  // the cut would split the é
      {"abc" + e_acute + "z", 5, "abc" + e_acute + ellipsis},
      {"a\r\nb\x1b[31m\x7f\tc", 50, "a\\x0d\\x0ab\\x1b[31m\\x7f\\x09c"},
      {"\n\n\n\n\n\n", 3,
       "\\x0a\\x0a\\x0a" + ellipsis},  // the limit is on the text, not the escapes
  };
  for (const auto& c : cases) EXPECT_EQ(log_excerpt(c.text, c.max), c.expected) << c.text;
}

}  // namespace
}  // namespace engine
