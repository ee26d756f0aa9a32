/*
 * Turns JSON params into typed engine records, or into a text saying why they do not fit. Each
 * record has a compile-time layout that pairs request names with fields, and a reader walks that
 * layout over the JSON, calling the decode overload for each field's type. Records nest through
 * the same overload set, so an inner failure comes out as the outer one's text. The order of a
 * layout is part of the protocol: it fixes both the array positions and which problem is reported
 * first.
 */
#include "bin/engine/params_decoder.hpp"

#include <fmt/format.h>

#include <concepts>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace engine::server {
namespace {

using nlohmann::json;

// Rust-style debug quoting of a string: quotes, backslashes and control characters escaped.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same double, with ".0" on whole numbers.
std::string float_text(double value) {
  // fmt prints 720.0 as "720", which becomes "720.0"; "1e+300" already shows an exponent, and the
  // 'n' in the search set leaves "inf" and "nan" alone.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string invalid_type(const json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), wanted);
}

// The caller evaluates this as a constant, so an integer type not listed here fails to compile
// instead of producing an empty name.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, double>) return "f64";
}

DecodeResult decode_value(const json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

DecodeResult decode_value(const json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

// Any JSON number will do, so 720 is accepted where 720.0 is meant; integers beyond 2^53 may be
// rounded.
DecodeResult decode_value(const json& v, double& out) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  out = v.get<double>();
  return {};
}

// The unsigned test must come first, because is_number_integer is also true for unsigned values.
// Floats match neither branch, so 5.0 for an integer field is an invalid type even though it is
// whole.
template <std::integral T>
requires(!std::is_same_v<T, bool>) DecodeResult decode_value(const json& v, T& out) {
  constexpr auto wanted = type_name<T>();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Comparing as 64-bit unsigned loses nothing for the types used here: 256 for a u8 gives
    // "invalid value: integer `256`, expected u8".
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, wanted));
    }
    out = static_cast<T>(n);
    return {};
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // For an unsigned T the minimum is 0, so any negative number stops here. The upper bound is
    // compared as unsigned, since the u64 maximum does not fit in int64_t.
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) >
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, wanted));
    }
    out = static_cast<T>(n);
    return {};
  }
  return std::unexpected(invalid_type(v, wanted));
}

// A record that requests can carry: its name as descriptions give it, and its members in the
// order they are read (by position in an array). See the RecordLayout specializations below.
template <class Record>
struct RecordLayout;

// Holds only for types with a RecordLayout specialization, which keeps the record overload of
// decode_value away from strings, booleans and numbers.
template <class Record>
concept DecodableRecord = requires {
  RecordLayout<Record>::members;
};

// Records nest, so their decoder is declared before the reader that calls it.
template <DecodableRecord Record>
DecodeResult decode_value(const json& v, Record& out);

// Reads the members of one record in order from an object (by name) or an array (by position).
class RecordReader {
 public:
  // Keeps a reference to the value and a view of the name, so both must outlive the reader. A
  // value of the wrong shape sets the error at once, which turns every member() call into a no-op.
  RecordReader(const json& value, std::string_view name, std::size_t member_count)
      : value_(value), name_(name), member_count_(member_count) {
    if (!value.is_object() && !value.is_array()) {
      error_ = invalid_type(value, fmt::format("struct {}", name));
    }
  }

  // Returns without reading once an error is set, so the first problem wins and later fields keep
  // their earlier contents. A null member counts as present and fails as an invalid type, not as a
  // missing field.
  template <class T>
  RecordReader& member(std::string_view member_name, T& out) {
    if (error_) return *this;
    const json* element = nullptr;
    if (value_.is_object()) {
      auto it = value_.find(member_name);
      if (it == value_.end()) {
        error_ = fmt::format("missing field `{}`", member_name);
        return *this;
      }
      element = &*it;
    } else {
      // The array ran out before this member. An empty array for a one-member record reads
      // "invalid length 0, expected struct GenerateThumbnailParams with 1 element".
      if (position_ >= value_.size()) {
        error_ = fmt::format("invalid length {}, expected struct {} with {} element{}",
                             value_.size(), name_, member_count_, member_count_ == 1 ? "" : "s");
        return *this;
      }
      element = &value_[position_];
    }
    ++position_;
    // A nested record's description is passed up unchanged, without the name of the member it came
    // from.
    if (auto decoded = decode_value(*element, out); !decoded) error_ = std::move(decoded.error());
    return *this;
  }

  // Call once, after the last member, because it moves the error out. Surplus array elements are
  // reported only if every member decoded: two strings for LoadImage give "invalid length 2,
  // expected fewer elements in array".
  DecodeResult finish() {
    if (!error_ && value_.is_array() && value_.size() > member_count_) {
      error_ = fmt::format("invalid length {}, expected fewer elements in array", value_.size());
    }
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  const json& value_;
  std::string_view name_;
  std::size_t member_count_;
  // Index of the next array element; it also advances for objects, where nothing reads it.
  std::size_t position_ = 0;
  std::optional<std::string> error_;
};

// One member of a record: its name in requests and the field that holds it.
template <class Record, class T>
struct Member {
  std::string_view name;
  T Record::*field;
};

// Deduces both types from the pointer, so one tuple can hold fields of different types.
template <class Record, class T>
constexpr Member<Record, T> member(std::string_view name, T Record::*field) {
  return {name, field};
}

// Every member of a layout is required, since no decode overload accepts null or supplies a
// default.
template <>
struct RecordLayout<IntensityProcessingParameters> {
  using R = IntensityProcessingParameters;
  static constexpr std::string_view name = "IntensityProcessingParameters";
  static constexpr std::tuple members{member("cyan", &R::cyan), member("magenta", &R::magenta),
                                      member("yellow", &R::yellow), member("black", &R::black)};
};

template <>
struct RecordLayout<OffsetProcessingParameters> {
  using R = OffsetProcessingParameters;
  static constexpr std::string_view name = "OffsetProcessingParameters";
  static constexpr std::tuple members{member("cyan", &R::cyan), member("magenta", &R::magenta),
                                      member("yellow", &R::yellow), member("black", &R::black),
                                      member("voffset", &R::voffset)};
};

template <>
struct RecordLayout<GeneralProcessingParameters> {
  using R = GeneralProcessingParameters;
  static constexpr std::string_view name = "GeneralProcessingParameters";
  // As an array this record needs exactly nine elements in this order; inserting a member in the
  // middle shifts the meaning of all later positions.
  static constexpr std::tuple members{member("hcalibration", &R::hcalibration),
                                      member("vdpi", &R::vdpi),
                                      member("dpi", &R::dpi),
                                      member("passes", &R::passes),
                                      member("bidirectional", &R::bidirectional),
                                      member("input_profile", &R::input_profile),
                                      member("output_profile", &R::output_profile),
                                      member("icc_transformation", &R::icc_transformation),
                                      member("no_filter", &R::no_filter)};
};

template <>
struct RecordLayout<ProcessingParameters> {
  using R = ProcessingParameters;
  static constexpr std::string_view name = "ProcessingParameters";
  // Each of these members is a record with its own layout, so decoding recurses one level here.
  static constexpr std::tuple members{member("intensities", &R::intensities),
                                      member("offsets", &R::offsets),
                                      member("general", &R::general)};
};

// The request records are the engine messages themselves; clients know them by these names.
template <>
struct RecordLayout<LoadImage> {
  static constexpr std::string_view name = "LoadImageParams";
  static constexpr std::tuple members{member("image_path", &LoadImage::image_path)};
};

template <>
struct RecordLayout<GenerateThumbnail> {
  static constexpr std::string_view name = "GenerateThumbnailParams";
  static constexpr std::tuple members{
      member("thumbnail_width", &GenerateThumbnail::thumbnail_width)};
};

template <>
struct RecordLayout<ProcessImage> {
  using R = ProcessImage;
  static constexpr std::string_view name = "ProcessImageParams";
  // "parameters" must stay third: sent_parameters in the RPC handler takes element 2 of a
  // positional request.
  static constexpr std::tuple members{member("image_path", &R::image_path),
                                      member("output_path", &R::output_path),
                                      member("parameters", &R::parameters)};
};

template <DecodableRecord Record>
DecodeResult decode_value(const json& v, Record& out) {
  using Layout = RecordLayout<Record>;
  RecordReader reader(v, Layout::name, std::tuple_size_v<decltype(Layout::members)>);
  // The fold over the comma operator runs left to right, which is what makes the members be read
  // in layout order.
  std::apply([&](const auto&... m) { (reader.member(m.name, out.*(m.field)), ...); },
             Layout::members);
  return reader.finish();
}

template <DecodableRecord Record>
std::expected<Record, std::string> decode_record(const json& params) {
  // Filled in place; on failure the partly filled record is dropped and only the description
  // leaves.
  Record record;
  if (auto decoded = decode_value(params, record); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return record;
}

}  // namespace

// Strings are quoted in full, with no length limit, so the description can be as long as the value
// the client sent.
std::string describe_found(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string:
      return fmt::format("string {}", quote(value.get_ref<const std::string&>()));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    // Leaves the switch for the "unknown" below, which also gives the function a return value on
    // every path.
    case json::value_t::discarded:
      break;
  }
  return "unknown";
}

template <>
std::expected<LoadImage, std::string> decode_params(const json& params) {
  return decode_record<LoadImage>(params);
}

template <>
std::expected<GenerateThumbnail, std::string> decode_params(const json& params) {
  return decode_record<GenerateThumbnail>(params);
}

template <>
std::expected<ProcessImage, std::string> decode_params(const json& params) {
  return decode_record<ProcessImage>(params);
}

template <>
std::expected<ProcessingParameters, std::string> decode_params(const json& params) {
  return decode_record<ProcessingParameters>(params);
}

}  // namespace engine::server
