// The failure values of every job: EngineError and its inner error types.
//
// A job that fails returns one EngineError up the call chain to the engine worker, which
// publishes its JSON form (to_json) in an error event. Every type here is a plain value,
// freely copied between threads; none of them is ever thrown.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace engine {

struct RuntimeError {
  enum class Kind {
    NoImageLoaded,
    TempdirCreationFailed,
    JsonSerializationFailed,
    IoError,
    // A job refused before any work: the text names the parameter and what is accepted.
    InvalidParameters,
    // A job stopped by an internal fault: an operation or thread that failed, a swath whose
    // record never arrived, or an unexpected exception caught at the job boundary.
    ProcessingFailed,
    // The system clock reads a time before 1970, which metadata.json cannot state.
    InvalidSystemClock,
    // A job stopped on request (cancelProcessing, or the daemon shutting down) or dropped from
    // the queue before it ran.
    Cancelled,
    // Work refused before it allocated: what the daemon would hold with it does not fit in its
    // memory budget (ENGINE_MEMORY_BUDGET). The text gives both figures.
    MemoryBudgetExceeded,
  };
  Kind kind;
  std::string text;  // empty for NoImageLoaded and Cancelled

  static RuntimeError no_image_loaded() { return {Kind::NoImageLoaded, {}}; }
  static RuntimeError tempdir_creation_failed(std::string t) {
    return {Kind::TempdirCreationFailed, std::move(t)};
  }
  static RuntimeError json_serialization_failed(std::string t) {
    return {Kind::JsonSerializationFailed, std::move(t)};
  }
  static RuntimeError io_error(std::string t) { return {Kind::IoError, std::move(t)}; }
  static RuntimeError invalid_parameters(std::string t) {
    return {Kind::InvalidParameters, std::move(t)};
  }
  static RuntimeError processing_failed(std::string t) {
    return {Kind::ProcessingFailed, std::move(t)};
  }
  static RuntimeError invalid_system_clock(std::string t) {
    return {Kind::InvalidSystemClock, std::move(t)};
  }
  static RuntimeError cancelled() { return {Kind::Cancelled, {}}; }
  static RuntimeError memory_budget_exceeded(std::string t) {
    return {Kind::MemoryBudgetExceeded, std::move(t)};
  }

  nlohmann::json to_json() const;
  bool operator==(const RuntimeError&) const = default;
};

enum class ProfileRole { Source, Device };

struct IccError {
  enum class Kind {
    ProfileLoadFailed,
    InvalidInputColorSpace,
    InvalidOutputColorSpace,
    TransformationCreationFailed,
    InvalidColorSpace,
    ProfileFallbackFailed,
  };
  Kind kind;
  ProfileRole role = ProfileRole::Source;  // meaningful for ProfileLoadFailed only
  std::string text;

  static IccError profile_load_failed(ProfileRole r, std::string t) {
    return {Kind::ProfileLoadFailed, r, std::move(t)};
  }
  static IccError invalid_input_color_space(std::string t) {
    return {Kind::InvalidInputColorSpace, ProfileRole::Source, std::move(t)};
  }
  static IccError invalid_output_color_space(std::string t) {
    return {Kind::InvalidOutputColorSpace, ProfileRole::Source, std::move(t)};
  }
  static IccError transformation_creation_failed(std::string t) {
    return {Kind::TransformationCreationFailed, ProfileRole::Source, std::move(t)};
  }
  static IccError invalid_color_space() {
    return {Kind::InvalidColorSpace, ProfileRole::Source, {}};
  }
  static IccError profile_fallback_failed() {
    return {Kind::ProfileFallbackFailed, ProfileRole::Source, {}};
  }

  nlohmann::json to_json() const;
  bool operator==(const IccError&) const = default;
};

// The thumbnail maker's failure: a colour-management error or an encoder message.
struct EncodingError {
  std::string text;
  bool operator==(const EncodingError&) const = default;
};
using ThumbnailError = std::variant<IccError, EncodingError>;
nlohmann::json to_json(const ThumbnailError& error);

struct LoadError {
  enum class Kind {
    UnsupportedBitDepth,
    UnsupportedColorType,
    UnsupportedFileExtension,
    Io,
    DecodingPng,
    DecodingTiff,
  };
  Kind kind;
  std::string text;  // the system or decoder message for Io and the Decoding kinds

  static LoadError unsupported_bit_depth() { return {Kind::UnsupportedBitDepth, {}}; }
  static LoadError unsupported_color_type() { return {Kind::UnsupportedColorType, {}}; }
  static LoadError unsupported_file_extension() { return {Kind::UnsupportedFileExtension, {}}; }
  static LoadError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static LoadError decoding_png(std::string t) { return {Kind::DecodingPng, std::move(t)}; }
  static LoadError decoding_tiff(std::string t) { return {Kind::DecodingTiff, std::move(t)}; }

  nlohmann::json to_json() const;
  bool operator==(const LoadError&) const = default;
};

// The failure value of every job. Its JSON form is an object with exactly one member:
// runtimeError, iccError, thumbnailError or loadError.
class EngineError {
 public:
  using Value = std::variant<RuntimeError, IccError, ThumbnailError, LoadError>;

  EngineError(RuntimeError e) : value_(std::move(e)) {}
  EngineError(IccError e) : value_(std::move(e)) {}
  EngineError(ThumbnailError e) : value_(std::move(e)) {}
  EngineError(EncodingError e) : value_(ThumbnailError(std::move(e))) {}
  EngineError(LoadError e) : value_(std::move(e)) {}

  const Value& value() const { return value_; }
  nlohmann::json to_json() const;
  // A one-line readable form for logs and tests, e.g. {"loadError":"UnsupportedFileExtension"}.
  std::string to_string() const { return to_json().dump(); }
  bool operator==(const EngineError&) const = default;

 private:
  Value value_;
};

// The operating system's text for errno value `code`, followed by " (os error N)".
std::string os_error_text(int code);

}  // namespace engine
