/*
 * Turns metadata text into a StoredMetadata, or into an error that names the first member that
 * doesn't fit. parse() builds an ordered_json tree, then moves a Members cursor over it: each read
 * demands the next member by name, checks its kind and returns the value, which `take` puts into
 * the result. Fixed values and the swath count are checked after the reads they depend on. Swath
 * records and the engine object are read through cursors of their own, and each object is closed
 * with end(), so that extra members are refused.
 */
#include "zvcontainer/stored_metadata.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace zorvane::inspect {
namespace {

using Json = nlohmann::ordered_json;

// The offset stays empty because the tree is being checked, not the text; `member` carries the
// full path instead.
ReadError member_error(std::string_view member, std::string message) {
  return ReadError::in_entry(std::string(StoredMetadata::kEntryName), std::nullopt,
                             fmt::format("member `{}`: {}", member, message));
}

// Strings are shown through dump(), quotes included, so that the string "1" and the integer 1 look
// different in a message.
std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
      return fmt::format("the integer {}", value.dump());
    case Json::value_t::number_unsigned:
      return fmt::format("the integer {}", value.dump());
    case Json::value_t::number_float:
      return fmt::format("the number {}", value.dump());
    case Json::value_t::string:
      return fmt::format("the string {}", value.dump());
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value of another kind";
  }
}

// Reads the members of one object in the order they must appear.
class Members {
 public:
  Members(const Json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

  // Works by position, which has a meaning only because ordered_json keeps the members in text
  // order; the default nlohmann::json would sort them by key. position_ moves only on a match, and
  // the returned pointer refers into the tree, so the tree has to outlive its use.
  std::expected<const Json*, ReadError> next(std::string_view name) {
    const std::string path = prefix_ + std::string(name);
    if (position_ >= object_.size()) {
      return std::unexpected(member_error(path, "expected it here, but it is missing"));
    }
    auto it = std::next(object_.begin(), static_cast<std::ptrdiff_t>(position_));
    if (it.key() != name) {
      // Only the wording depends on this. If the first swath record starts with
      // `processing_millis` and has no `ink_counts`, the error for `swaths[0].ink_counts` says
      // position 1, missing, with processing_millis found there; if `ink_counts` came later, it
      // would be reported as out of place.
      const bool elsewhere = object_.contains(name);
      return std::unexpected(member_error(
          path, elsewhere ? fmt::format("expected it in position {}, found `{}` there",
                                        position_ + 1, it.key())
                          : fmt::format("expected it in position {}, but it is missing ({} found "
                                        "there)",
                                        position_ + 1, it.key())));
    }
    ++position_;
    return &it.value();
  }

  // Succeeds only when the reads have used up the object; otherwise it names the first member left
  // over.
  std::expected<void, ReadError> end() const {
    if (position_ == object_.size()) return {};
    auto it = std::next(object_.begin(), static_cast<std::ptrdiff_t>(position_));
    return std::unexpected(member_error(prefix_ + it.key(), "expected no further members"));
  }

  // The parser gives a number with a minus sign or a fraction another kind, so both -1 and 1.0 are
  // refused.
  std::expected<std::uint64_t, ReadError> u64(std::string_view name) {
    auto value = next(name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_number_unsigned()) {
      return std::unexpected(
          member_error(prefix_ + std::string(name),
                       fmt::format("expected an unsigned integer, found {}", kind_of(**value))));
    }
    return (*value)->get<std::uint64_t>();
  }

  std::expected<std::int32_t, ReadError> i32(std::string_view name) {
    auto value = next(name);
    if (!value) return std::unexpected(value.error());
    const Json& v = **value;
    // is_number_integer() is true for unsigned values too, hence the split: an unsigned value
    // beyond the signed 64-bit range must not reach get<std::int64_t>() before it is checked.
    // 2147483647 passes and 2147483648 fails.
    const bool fits = (v.is_number_unsigned() &&
                       v.get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) ||
                      (v.is_number_integer() && !v.is_number_unsigned() &&
                       v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                       v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) {
      return std::unexpected(
          member_error(prefix_ + std::string(name),
                       fmt::format("expected a signed 32-bit integer, found {}", kind_of(v))));
    }
    // `fits` has limited the value to 32 bits, so neither conversion changes it.
    return static_cast<std::int32_t>(v.get<std::int64_t>());
  }

  std::expected<std::string, ReadError> text(std::string_view name) {
    auto value = next(name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) {
      return std::unexpected(
          member_error(prefix_ + std::string(name),
                       fmt::format("expected a string, found {}", kind_of(**value))));
    }
    return (*value)->get<std::string>();
  }

  // 0 and 1 are integers to the parser and fail here; only the literals true and false pass.
  std::expected<bool, ReadError> boolean(std::string_view name) {
    auto value = next(name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) {
      return std::unexpected(
          member_error(prefix_ + std::string(name),
                       fmt::format("expected true or false, found {}", kind_of(**value))));
    }
    return (*value)->get<bool>();
  }

 private:
  const Json& object_;
  std::string prefix_;
  std::size_t position_ = 0;
};

// Compares a string that was read before, so the cursor isn't involved; `found` is quoted and
// escaped for the message.
std::expected<void, ReadError> expect_text(std::string_view member, const std::string& found,
                                           std::string_view wanted) {
  if (found == wanted) return {};
  return std::unexpected(
      member_error(member, fmt::format("expected \"{}\", found {}", wanted, Json(found).dump())));
}

bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The dashes part the text into groups of 8, 4, 4, 4 and 12 digits. Capital A to F are
    // refused, so an accepted UUID has a single spelling.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The version digit opens the third group and the variant digit the fourth; the length test at
  // the top keeps both indexes in range.
  return text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// Reads one record, which holds `ink_counts` and `processing_millis` in this order and nothing
// else. `index` is used only to build the path for errors.
std::expected<StoredSwath, ReadError> parse_swath(const Json& value, std::size_t index) {
  const std::string prefix = fmt::format("swaths[{}].", index);
  if (!value.is_object()) {
    return std::unexpected(
        member_error(fmt::format("swaths[{}]", index),
                     fmt::format("expected an object, found {}", kind_of(value))));
  }
  Members members(value, prefix);
  StoredSwath swath;
  auto counts = members.next("ink_counts");
  if (!counts) return std::unexpected(counts.error());
  const Json& list = **counts;
  // Has to pass before the loop indexes four elements. The message depends on which half failed:
  // an array of three gives "found 3 elements", a non-array is described by kind_of().
  if (!list.is_array() || list.size() != 4) {
    return std::unexpected(member_error(
        prefix + "ink_counts",
        fmt::format("expected an array of four unsigned integers, "
                    "found {}",
                    list.is_array() ? fmt::format("{} elements", list.size()) : kind_of(list))));
  }
  for (std::size_t k = 0; k < 4; ++k) {
    if (!list[k].is_number_unsigned()) {
      return std::unexpected(
          member_error(fmt::format("{}ink_counts[{}]", prefix, k),
                       fmt::format("expected an unsigned integer, found {}", kind_of(list[k]))));
    }
    swath.ink_counts[k] = list[k].get<std::uint64_t>();
  }
  auto millis = members.u64("processing_millis");
  if (!millis) return std::unexpected(millis.error());
  swath.processing_millis = *millis;
  if (auto end = members.end(); !end) return std::unexpected(end.error());
  return swath;
}

}  // namespace

std::expected<StoredMetadata, ReadError> StoredMetadata::parse(std::string_view text) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // nlohmann counts the byte it stopped at from 1.
    std::string message = e.what();
    // Cuts off the bracketed tag that nlohmann puts in front of its messages, as the entry name
    // and offset already introduce the text.
    if (const auto cut = message.find("] "); cut != std::string::npos) message.erase(0, cut + 2);
    // Byte 1 becomes offset 0, and a reported 0 is kept, since subtracting from it would wrap
    // around.
    return std::unexpected(ReadError::in_entry(std::string(kEntryName),
                                               e.byte == 0 ? 0 : e.byte - 1,
                                               fmt::format("expected JSON: {}", message)));
  }
  if (!document.is_object()) {
    return std::unexpected(
        ReadError::in_entry(std::string(kEntryName), std::nullopt,
                            fmt::format("expected a JSON object, found {}", kind_of(document))));
  }

  StoredMetadata m;
  Members members(document, "");
  // Joins a read to its destination. The read runs as the argument, so the cursor has already
  // moved when `take` starts. On failure `into` keeps its old value; `result` is a copy of its
  // own, so a string can be moved out of it.
  const auto take = [](auto result, auto& into) -> std::expected<void, ReadError> {
    if (!result) return std::unexpected(result.error());
    into = std::move(*result);
    return {};
  };
  std::expected<void, ReadError> step;
  // From here on the order of the reads is the member order the document must have. Moving a read,
  // or adding one for a new member, changes which documents are accepted.
  if (!(step = take(members.text("uuid"), m.uuid))) return std::unexpected(step.error());
  if (!is_uuid_v4(m.uuid)) {
    return std::unexpected(member_error(
        "uuid", fmt::format("expected a lowercase version-4 UUID, found {}", Json(m.uuid).dump())));
  }
  if (!(step = take(members.u64("timestamp"), m.timestamp))) return std::unexpected(step.error());
  if (!(step = take(members.text("version"), m.version))) return std::unexpected(step.error());
  if (!(step = expect_text("version", m.version, "0.0.1"))) return std::unexpected(step.error());
  if (!(step = take(members.text("filetype"), m.filetype))) return std::unexpected(step.error());
  if (!(step = expect_text("filetype", m.filetype, "Hbmp"))) return std::unexpected(step.error());
  if (!(step = take(members.text("filename"), m.filename))) return std::unexpected(step.error());
  if (!(step = take(members.u64("width"), m.width))) return std::unexpected(step.error());
  if (!(step = take(members.u64("height"), m.height))) return std::unexpected(step.error());
  if (!(step = take(members.i32("x_dpi"), m.x_dpi))) return std::unexpected(step.error());
  if (!(step = take(members.i32("y_dpi"), m.y_dpi))) return std::unexpected(step.error());
  if (!(step = take(members.i32("pass_count"), m.pass_count))) return std::unexpected(step.error());
  if (!(step = take(members.u64("swath_count"), m.swath_count)))
    return std::unexpected(step.error());
  if (!(step = take(members.u64("bitsize"), m.bitsize))) return std::unexpected(step.error());
  if (m.bitsize != 1) {
    return std::unexpected(member_error("bitsize", fmt::format("expected 1, found {}", m.bitsize)));
  }
  if (!(step = take(members.boolean("bidirectional"), m.bidirectional))) {
    return std::unexpected(step.error());
  }
  // Uses plain next() because the value is nested; its kind is therefore tested by hand below.
  auto swaths = members.next("swaths");
  if (!swaths) return std::unexpected(swaths.error());
  if (!(*swaths)->is_array()) {
    return std::unexpected(
        member_error("swaths", fmt::format("expected an array, found {}", kind_of(**swaths))));
  }
  // Compares with the `swath_count` read earlier, so a returned result has as many records as it
  // claims. The space reserved below follows the array that was actually parsed.
  if ((*swaths)->size() != m.swath_count) {
    return std::unexpected(member_error(
        "swaths", fmt::format("expected {} records, one per swath as `swath_count` says, found {}",
                              m.swath_count, (*swaths)->size())));
  }
  m.swaths.reserve((*swaths)->size());
  // The first bad record ends the parse, with its index in the path, such as
  // `swaths[3].processing_millis`.
  for (std::size_t i = 0; i < (*swaths)->size(); ++i) {
    auto swath = parse_swath((**swaths)[i], i);
    if (!swath) return std::unexpected(swath.error());
    m.swaths.push_back(*swath);
  }
  auto engine = members.next("engine_metadata");
  if (!engine) return std::unexpected(engine.error());
  if (!(*engine)->is_object()) {
    return std::unexpected(member_error(
        "engine_metadata", fmt::format("expected an object, found {}", kind_of(**engine))));
  }
  // The prefix tells this object's `version` from the document's own in errors; here it is free
  // text that goes to engine_version, with no fixed value to match.
  Members engine_members(**engine, "engine_metadata.");
  if (!(step = take(engine_members.text("build_id"), m.build_id)))
    return std::unexpected(step.error());
  if (!(step = take(engine_members.text("version"), m.engine_version))) {
    return std::unexpected(step.error());
  }
  if (!(step = engine_members.end())) return std::unexpected(step.error());
  // Has to stay last: only now has the outer cursor passed every expected member, so whatever
  // remains is extra.
  if (!(step = members.end())) return std::unexpected(step.error());
  return m;
}

}  // namespace zorvane::inspect
