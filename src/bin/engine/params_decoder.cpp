#include "bin/engine/params_decoder.hpp"

#include <fmt/format.h>

#include <concepts>
#include <limits>
#include <string_view>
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
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string invalid_type(const json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), wanted);
}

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

DecodeResult decode_value(const json& v, double& out) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  out = v.get<double>();
  return {};
}

template <std::integral T>
requires(!std::is_same_v<T, bool>) DecodeResult decode_value(const json& v, T& out) {
  constexpr auto wanted = type_name<T>();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, wanted));
    }
    out = static_cast<T>(n);
    return {};
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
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

// The records nest, so their decoders are declared before the reader that calls them.
DecodeResult decode_value(const json& v, IntensityProcessingParameters& out);
DecodeResult decode_value(const json& v, OffsetProcessingParameters& out);
DecodeResult decode_value(const json& v, GeneralProcessingParameters& out);
DecodeResult decode_value(const json& v, ProcessingParameters& out);

// Reads the members of one record in order from an object (by name) or an array (by position).
class RecordReader {
 public:
  RecordReader(const json& value, std::string_view name, std::size_t member_count)
      : value_(value), name_(name), member_count_(member_count) {
    if (!value.is_object() && !value.is_array()) {
      error_ = invalid_type(value, fmt::format("struct {}", name));
    }
  }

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
      if (position_ >= value_.size()) {
        error_ = fmt::format("invalid length {}, expected struct {} with {} element{}",
                             value_.size(), name_, member_count_, member_count_ == 1 ? "" : "s");
        return *this;
      }
      element = &value_[position_];
    }
    ++position_;
    if (auto decoded = decode_value(*element, out); !decoded) error_ = std::move(decoded.error());
    return *this;
  }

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
  std::size_t position_ = 0;
  std::optional<std::string> error_;
};

DecodeResult decode_value(const json& v, IntensityProcessingParameters& out) {
  return RecordReader(v, "IntensityProcessingParameters", 4)
      .member("cyan", out.cyan)
      .member("magenta", out.magenta)
      .member("yellow", out.yellow)
      .member("black", out.black)
      .finish();
}

DecodeResult decode_value(const json& v, OffsetProcessingParameters& out) {
  return RecordReader(v, "OffsetProcessingParameters", 5)
      .member("cyan", out.cyan)
      .member("magenta", out.magenta)
      .member("yellow", out.yellow)
      .member("black", out.black)
      .member("voffset", out.voffset)
      .finish();
}

DecodeResult decode_value(const json& v, GeneralProcessingParameters& out) {
  return RecordReader(v, "GeneralProcessingParameters", 9)
      .member("hcalibration", out.hcalibration)
      .member("vdpi", out.vdpi)
      .member("dpi", out.dpi)
      .member("passes", out.passes)
      .member("bidirectional", out.bidirectional)
      .member("input_profile", out.input_profile)
      .member("output_profile", out.output_profile)
      .member("icc_transformation", out.icc_transformation)
      .member("no_filter", out.no_filter)
      .finish();
}

DecodeResult decode_value(const json& v, ProcessingParameters& out) {
  return RecordReader(v, "ProcessingParameters", 3)
      .member("intensities", out.intensities)
      .member("offsets", out.offsets)
      .member("general", out.general)
      .finish();
}

template <class Record>
std::expected<Record, std::string> finish(Record record, DecodeResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return record;
}

}  // namespace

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
    case json::value_t::discarded:
      break;
  }
  return "unknown";
}

template <>
std::expected<LoadImageParams, std::string> decode_params(const json& params) {
  LoadImageParams p;
  auto r = RecordReader(params, "LoadImageParams", 1).member("image_path", p.image_path).finish();
  return finish(std::move(p), std::move(r));
}

template <>
std::expected<GenerateThumbnailParams, std::string> decode_params(const json& params) {
  GenerateThumbnailParams p;
  auto r = RecordReader(params, "GenerateThumbnailParams", 1)
               .member("thumbnail_width", p.thumbnail_width)
               .finish();
  return finish(std::move(p), std::move(r));
}

template <>
std::expected<ProcessImageParams, std::string> decode_params(const json& params) {
  ProcessImageParams p;
  auto r = RecordReader(params, "ProcessImageParams", 3)
               .member("image_path", p.image_path)
               .member("output_path", p.output_path)
               .member("parameters", p.parameters)
               .finish();
  return finish(std::move(p), std::move(r));
}

template <>
std::expected<ProcessingParameters, std::string> decode_params(const json& params) {
  ProcessingParameters p;
  auto r = decode_value(params, p);
  return finish(std::move(p), std::move(r));
}

}  // namespace engine::server
