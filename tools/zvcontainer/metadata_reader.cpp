/*
 * Parses a job's metadata text with nlohmann's ordered_json and copies it member by member into a
 * zorvane::JobMetadata, refusing the document at the first mismatch. A Members cursor walks one
 * object in text order; its typed readers check the kind before they convert, and end() refuses
 * leftovers. The top-level function runs a list of steps that share one cursor and one result, so
 * a step that checks a value has to follow the step that fills it. Nested objects get cursors of
 * their own, with a prefix that puts the full path into an error.
 */
#include "zvcontainer/metadata_reader.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

#include "lib/base/print_constants.hpp"

namespace zvcontainer {
namespace {

using Json = nlohmann::ordered_json;

// Reports a fault by the member's path, with no byte offset: the checks run on the parsed values,
// not on the text.
ReadError member_error(std::string_view member, std::string message) {
  return ReadError::in_entry(std::string(kMetadataEntry), std::nullopt,
                             fmt::format("member `{}`: {}", member, message));
}

// Numbers and strings go through dump(), so a string keeps its quotes and escapes and "12" can be
// told from the integer 12 in a message.
std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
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

// nlohmann's parser stores an integer without a minus sign as unsigned and one with it as signed,
// so each branch has one limit to test: 2147483648 fails the first, -2147483649 the second. An
// integer too large for 64 bits is parsed as a float and fails as well.
bool is_i32(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  }
  return v.is_number_integer() && v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min();
}

// Reads the members of one object in the order they must appear.
class Members {
 public:
  Members(const Json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

  // Compares the member at the cursor with `name` instead of looking the name up, which is what
  // enforces the order; the cursor moves on only when they match. The pointer leads into the
  // object given to the constructor, so it is good only while that object lives unchanged.
  std::expected<const Json*, ReadError> next(std::string_view name) {
    const std::string path = prefix_ + std::string(name);
    if (position_ >= object_.size()) {
      return std::unexpected(member_error(path, "expected it here, but it is missing"));
    }
    auto it = std::next(object_.begin(), static_cast<std::ptrdiff_t>(position_));
    // The message counts positions from 1. With `width` and `height` swapped, the read of `width`
    // stops at position_ 5 and reports position 6 with `height` there; contains() separates a
    // misplaced member from an absent one.
    if (it.key() != name) {
      return std::unexpected(member_error(
          path,
          object_.contains(name)
              ? fmt::format("expected it in position {}, found `{}` there", position_ + 1, it.key())
              : fmt::format("expected it in position {}, but it is missing (`{}` is there)",
                            position_ + 1, it.key())));
    }
    ++position_;
    return &it.value();
  }

  // The next member, which must pass `is`; `wanted` names what it must be.
  template <typename Predicate>
  std::expected<const Json*, ReadError> next(std::string_view name, Predicate is,
                                             std::string_view wanted) {
    auto value = next(name);
    if (value && !is(**value)) {
      return std::unexpected(
          member_error(prefix_ + std::string(name),
                       fmt::format("expected {}, found {}", wanted, kind_of(**value))));
    }
    return value;
  }

  // Shared body of the typed readers below. `is` has to admit only what T can hold, because
  // get<T>() makes no range check on integers; `into` is written only after the test passes.
  template <typename T, typename Predicate>
  std::expected<void, ReadError> read(std::string_view name, Predicate is, std::string_view wanted,
                                      T& into) {
    auto value = next(name, is, wanted);
    if (!value) return std::unexpected(value.error());
    into = (*value)->template get<T>();
    return {};
  }
  std::expected<void, ReadError> u64(std::string_view name, std::uint64_t& into) {
    return read(
        name, [](const Json& v) { return v.is_number_unsigned(); }, "an unsigned integer", into);
  }
  std::expected<void, ReadError> i32(std::string_view name, std::int32_t& into) {
    return read(name, is_i32, "a signed 32-bit integer", into);
  }
  std::expected<void, ReadError> text(std::string_view name, std::string& into) {
    return read(
        name, [](const Json& v) { return v.is_string(); }, "a string", into);
  }
  std::expected<void, ReadError> boolean(std::string_view name, bool& into) {
    return read(
        name, [](const Json& v) { return v.is_boolean(); }, "true or false", into);
  }

  // Call it after the last expected member: next() looks no further than the names it is asked
  // for, so extra members at the end would otherwise go unnoticed.
  std::expected<void, ReadError> end() const {
    if (position_ == object_.size()) return {};
    auto it = std::next(object_.begin(), static_cast<std::ptrdiff_t>(position_));
    return std::unexpected(member_error(prefix_ + it.key(), "expected no further members"));
  }

 private:
  const Json& object_;
  std::string prefix_;
  std::size_t position_ = 0;
};

std::expected<void, ReadError> expect_text(std::string_view member, const std::string& found,
                                           std::string_view wanted) {
  if (found == wanted) return {};
  return std::unexpected(
      member_error(member, fmt::format("expected \"{}\", found {}", wanted, Json(found).dump())));
}

bool is_uuid_v4(std::string_view text) {
  // Comes first so that the fixed indexes used below stay inside the text.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both faults: a dash where a digit belongs, and another character where
    // a dash belongs.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 holds the version digit and index 19 the variant, as in
  // 00000000-0000-4000-8000-000000000000.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

bool is_object(const Json& v) { return v.is_object(); }
bool is_array(const Json& v) { return v.is_array(); }

// One count per ink, as the container library records them.
static_assert(std::tuple_size_v<decltype(zorvane::SwathRecord::ink_counts)> == engine::kInkCount);

// `index` serves only for the path in errors, such as `swaths[2].ink_counts[1]`.
std::expected<zorvane::SwathRecord, ReadError> read_swath(const Json& value, std::size_t index) {
  const std::string path = fmt::format("swaths[{}]", index);
  if (!value.is_object()) {
    return std::unexpected(
        member_error(path, fmt::format("expected an object, found {}", kind_of(value))));
  }
  Members members(value, path + ".");
  zorvane::SwathRecord swath;
  auto counts = members.next(
      "ink_counts", [](const Json& v) { return v.is_array() && v.size() == engine::kInkCount; },
      "an array of four unsigned integers");
  if (!counts) return std::unexpected(counts.error());
  // The predicate above has fixed the array's size, so indexing needs no bounds test; the kinds of
  // the elements are still open and are tested one by one.
  for (std::size_t k = 0; k < engine::kInkCount; ++k) {
    const Json& count = (**counts)[k];
    if (!count.is_number_unsigned()) {
      return std::unexpected(
          member_error(fmt::format("{}.ink_counts[{}]", path, k),
                       fmt::format("expected an unsigned integer, found {}", kind_of(count))));
    }
    swath.ink_counts[k] = count.get<std::uint64_t>();
  }
  if (auto r = members.u64("processing_millis", swath.processing_millis); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = members.end(); !r) return std::unexpected(r.error());
  return swath;
}

}  // namespace

std::expected<zorvane::JobMetadata, ReadError> read_job_metadata(std::string_view text) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // nlohmann counts the byte it stopped at from 1.
    std::string message = e.what();
    // Drops nlohmann's bracketed exception tag from the front of the text; a message without one
    // is kept whole.
    if (const auto cut = message.find("] "); cut != std::string::npos) message.erase(0, cut + 2);
    // A byte count of 5 becomes offset 4; a count of 0 stays 0, so that the unsigned subtraction
    // can't wrap.
    return std::unexpected(ReadError::in_entry(std::string(kMetadataEntry),
                                               e.byte == 0 ? 0 : e.byte - 1,
                                               fmt::format("expected JSON: {}", message)));
  }
  if (!document.is_object()) {
    return std::unexpected(
        ReadError::in_entry(std::string(kMetadataEntry), std::nullopt,
                            fmt::format("expected a JSON object, found {}", kind_of(document))));
  }

  zorvane::JobMetadata m;
  // The steps capture `members` and `m` by reference, and the cursor refers to `document`, so all
  // three have to outlive the loop that runs the steps.
  Members members(document, "");
  // Each step in the order of the document; the first failure ends the reading.
  const std::function<std::expected<void, ReadError>()> steps[] = {
      [&] { return members.text("uuid", m.uuid); },
      [&]() -> std::expected<void, ReadError> {
        if (is_uuid_v4(m.uuid)) return {};
        return std::unexpected(member_error(
            "uuid",
            fmt::format("expected a lowercase version-4 UUID, found {}", Json(m.uuid).dump())));
      },
      [&] { return members.u64("timestamp", m.timestamp); },
      [&] { return members.text("version", m.version); },
      [&] { return expect_text("version", m.version, "0.0.1"); },
      [&] { return members.text("filetype", m.filetype); },
      [&] { return expect_text("filetype", m.filetype, "Hbmp"); },
      [&] { return members.text("filename", m.filename); },
      [&] { return members.u64("width", m.width); },
      [&] { return members.u64("height", m.height); },
      [&] { return members.i32("x_dpi", m.x_dpi); },
      [&] { return members.i32("y_dpi", m.y_dpi); },
      [&] { return members.i32("pass_count", m.pass_count); },
      [&] { return members.u64("swath_count", m.swath_count); },
      [&] { return members.u64("bitsize", m.bitsize); },
      [&]() -> std::expected<void, ReadError> {
        if (m.bitsize == 1) return {};
        return std::unexpected(
            member_error("bitsize", fmt::format("expected 1, found {}", m.bitsize)));
      },
      [&] { return members.boolean("bidirectional", m.bidirectional); },
      [&]() -> std::expected<void, ReadError> {
        auto swaths = members.next("swaths", is_array, "an array");
        if (!swaths) return std::unexpected(swaths.error());
        // `swath_count` comes earlier in the document, so it is already set here. The test makes
        // it agree with the number of records in every result that is returned.
        if ((*swaths)->size() != m.swath_count) {
          return std::unexpected(member_error(
              "swaths", fmt::format("expected {} records, one per swath as `swath_count` says, "
                                    "found {}",
                                    m.swath_count, (*swaths)->size())));
        }
        m.swaths.reserve((*swaths)->size());
        for (std::size_t i = 0; i < (*swaths)->size(); ++i) {
          auto swath = read_swath((**swaths)[i], i);
          if (!swath) return std::unexpected(swath.error());
          m.swaths.push_back(*swath);
        }
        return {};
      },
      [&]() -> std::expected<void, ReadError> {
        auto engine = members.next("engine_metadata", is_object, "an object");
        if (!engine) return std::unexpected(engine.error());
        // A second cursor keeps the two `version` members apart: this one is reported as
        // `engine_metadata.version` and goes to engine_version.
        Members inner(**engine, "engine_metadata.");
        if (auto r = inner.text("build_id", m.build_id); !r) return r;
        if (auto r = inner.text("version", m.engine_version); !r) return r;
        return inner.end();
      },
      [&] { return members.end(); },
  };
  // On an error the partly filled `m` is dropped, so a caller gets a complete record or none.
  for (const auto& step : steps) {
    if (auto r = step(); !r) return std::unexpected(r.error());
  }
  return m;
}

}  // namespace zvcontainer
