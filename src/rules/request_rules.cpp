/*
 * Spells out the accepted pass counts as one phrase, in table order.
 */
#include "rules/request_rules.hpp"

namespace engine::rules {

std::string pass_counts_text(std::string_view last_joint) {
  std::string text;
  for (std::size_t i = 0; i < kPassCounts.size(); ++i) {
    if (i > 0) {
      // The last separator is the joint alone, without a comma.
      text += i + 1 == kPassCounts.size() ? " " + std::string(last_joint) + " " : ", ";
    }
    text += std::to_string(kPassCounts[i]);
  }
  return text;
}

}  // namespace engine::rules
