/*
 * Turns daemon JSON into terminal text and extracts the image bytes from a thumbnail URI. Members
 * of unexpected shape become "?", zero or raw JSON instead of an exception, since the lookups go
 * through find() and type checks. The table and the summary read the same ink_counts arrays, one
 * by swath and one summed, and duration_text formats the times in the summary, spinner and
 * estimate. The lines that start with \r carry no newline, so the caller has to end the line
 * before printing other output.
 */
#include "engine_client/event_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace engine::client {

// Recurses through one-member objects and arrays, joining the parts with ": ". An object with
// several members, a number or null falls through to its JSON form.
std::string error_text(const nlohmann::json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object() && error.size() == 1) {
    const auto member = error.begin();
    return fmt::format("{}: {}", member.key(), error_text(member.value()));
  }
  if (error.is_array()) {
    std::string text;
    for (const auto& item : error) text += (text.empty() ? "" : ": ") + error_text(item);
    return text;
  }
  return error.dump();
}

namespace {

// Strings come out without their JSON quotes, other values as JSON. A missing member gives "?".
std::string json_text(const nlohmann::json& object, const char* member) {
  const auto it = object.find(member);
  if (it == object.end()) return "?";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Parsed JSON integers count as unsigned when they have no minus sign; negative numbers, fractions
// and strings give 0.
std::uint64_t json_u64(const nlohmann::json& value) {
  return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

}  // namespace

std::string image_facts_text(const nlohmann::json& facts) {
  if (!facts.is_object()) return facts.dump() + "\n";
  return fmt::format(
      "image      {} ({})\n"
      "pixels     {} x {}\n"
      "on paper   {} x {} cm at 370 pixels per inch\n"
      "file size  {} bytes\n",
      json_text(facts, "file_name"), json_text(facts, "color_type"), json_text(facts, "width"),
      json_text(facts, "height"), json_text(facts, "print_width"), json_text(facts, "print_height"),
      json_text(facts, "file_size"));
}

std::string statistics_table(const nlohmann::json& statistics) {
  std::string table = fmt::format("{:>6} {:>12} {:>12} {:>12} {:>12} {:>8}\n", "swath", "cyan",
                                  "magenta", "yellow", "black", "ms");
  std::array<std::uint64_t, 4> total{};
  std::uint64_t millis = 0;
  std::size_t swath = 0;
  // Anything but an array is replaced by an empty one, leaving the header and a total line of
  // zeros.
  for (const auto& record : statistics.is_array() ? statistics : nlohmann::json::array()) {
    std::array<std::uint64_t, 4> counts{};
    const auto inks = record.find("ink_counts");
    if (inks != record.end() && inks->is_array()) {
      // Inks past the fourth are ignored, and those missing from a shorter array stay 0.
      for (std::size_t k = 0; k < std::min<std::size_t>(4, inks->size()); ++k) {
        counts[k] = json_u64((*inks)[k]);
      }
    }
    const auto ms = record.find("processing_millis");
    const std::uint64_t swath_millis = ms != record.end() ? json_u64(*ms) : 0;
    // Swaths are numbered from 0 in array order.
    table += fmt::format("{:>6} {:>12} {:>12} {:>12} {:>12} {:>8}\n", swath++, counts[0], counts[1],
                         counts[2], counts[3], swath_millis);
    for (std::size_t k = 0; k < 4; ++k) total[k] += counts[k];
    millis += swath_millis;
  }
  table += fmt::format("{:>6} {:>12} {:>12} {:>12} {:>12} {:>8}\n", "total", total[0], total[1],
                       total[2], total[3], millis);
  return table;
}

std::string duration_text(double seconds) {
  // Adding 0.5 before the truncating cast rounds to the nearest second: 59.6 becomes 60 and reads
  // "1:00". Negative spans read as "0:00".
  const auto total = static_cast<std::int64_t>(std::max(0.0, seconds) + 0.5);
  if (total >= 3600) {
    return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  }
  return fmt::format("{}:{:02}", total / 60, total % 60);
}

std::string timing_text(std::int64_t percent, double elapsed_seconds) {
  std::string text = fmt::format("{} elapsed", duration_text(elapsed_seconds));
  // The first percent covers the set-up, which says little about the rate of the rest.
  if (percent >= 2 && percent < 100 && elapsed_seconds >= 1.0) {
    // Assumes the rest goes at the average rate so far: 12 seconds at 25% gives 12 * 75 / 25 = 36
    // seconds left.
    const double left =
        elapsed_seconds * static_cast<double>(100 - percent) / static_cast<double>(percent);
    text += fmt::format(", about {} left", duration_text(left));
  }
  return text;
}

std::string statistics_summary(const nlohmann::json& statistics, double elapsed_seconds) {
  std::array<std::uint64_t, 4> total{};
  std::size_t swaths = 0;
  for (const auto& record : statistics.is_array() ? statistics : nlohmann::json::array()) {
    ++swaths;
    const auto inks = record.find("ink_counts");
    // A record without ink counts still counts as a swath, as it does in the table.
    if (inks == record.end() || !inks->is_array()) continue;
    for (std::size_t k = 0; k < std::min<std::size_t>(4, inks->size()); ++k) {
      total[k] += json_u64((*inks)[k]);
    }
  }
  return fmt::format(
      "{} swath{} in {}; dots: cyan {}, magenta {}, yellow {}, black {} (--swaths shows each "
      "swath)\n",
      swaths, swaths == 1 ? "" : "s", duration_text(elapsed_seconds), total[0], total[1], total[2],
      total[3]);
}

std::string spinner_line(std::string_view what, double elapsed_seconds) {
  constexpr std::string_view kFrames = "|/-\\";
  // Five frames a second: at 0.5 seconds the index is 2, the "-". Clamping comes before the cast
  // because a negative double can't be converted to an unsigned type.
  const auto frame = static_cast<std::size_t>(std::max(0.0, elapsed_seconds) * 5) % kFrames.size();
  return fmt::format("\r{} {}  {}\x1b[K", kFrames[frame], what, duration_text(elapsed_seconds));
}

std::string progress_line(std::int64_t percent, std::string_view stage) {
  return fmt::format("{:>3}% {}\n", percent, stage);
}

std::string progress_bar(std::int64_t percent, std::string_view stage, std::size_t width) {
  // The clamp keeps filled within width, so width - filled below can't wrap around. 47% of 30
  // cells fills 1410 / 100 = 14. The printed number is not clamped.
  const auto filled =
      static_cast<std::size_t>(std::clamp<std::int64_t>(percent, 0, 100)) * width / 100;
  // \r returns to the start of the line; \x1b[K clears what a longer line left behind.
  return fmt::format("\r[{}{}] {:>3}% {}\x1b[K", std::string(filled, '#'),
                     std::string(width - filled, '-'), percent, stage);
}

// Strict decoding: whitespace, a missing prefix or missing padding is an error. An empty payload
// gives an empty vector.
std::expected<std::vector<std::uint8_t>, std::string> decode_avif_data_uri(std::string_view uri) {
  constexpr std::string_view kPrefix = "data:image/avif;base64,";
  if (!uri.starts_with(kPrefix)) {
    return std::unexpected(fmt::format("expected a URI that begins with \"{}\"", kPrefix));
  }
  const std::string_view text = uri.substr(kPrefix.size());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else if (c == '=' && i + 2 >= text.size() && (text.size() - i) <= 2) {
      // Padding is accepted in the last two positions; an earlier "=" is reported as not base64.
      ++padding;
      continue;
    } else {
      return std::unexpected(fmt::format("not base64 at character {} of the data", i));
    }
    // Catches a final group such as "QQ=A".
    if (padding != 0) return std::unexpected("base64 data continues after its padding");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      // Four characters of six bits make 24 bits, written as three bytes, high byte first.
      bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
      bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      bytes.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Characters left over plus padding must complete a group of four. A single leftover character
  // has six bits, too few for a byte.
  if ((count + padding) % 4 != 0 || count == 1) {
    return std::unexpected("base64 data of the wrong length");
  }
  // Two characters hold 12 bits, of which the low 4 are dropped: "QQ==" gives 1040 >> 4 = 65, the
  // letter A.
  if (count == 2) bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (count == 3) {
    // Three characters hold 18 bits: two bytes and 2 low bits, dropped without a check that they
    // are zero.
    bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return bytes;
}

}  // namespace engine::client
