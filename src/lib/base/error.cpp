/*
 * Turns failure values into JSON by nesting: EngineError picks the outer member from the
 * alternative it holds, and the inner type supplies that member's value. A kind without a message
 * becomes a bare string, a kind with one becomes a one-member object. RuntimeError::io_error("disk
 * full") held in an EngineError thus gives {"runtimeError":{"IoError":"disk full"}}.
 */
#include "lib/base/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace engine {
namespace {

using nlohmann::json;

json tagged(const char* name, const std::string& text) { return json::object({{name, text}}); }

}  // namespace

json RuntimeError::to_json() const {
  switch (kind) {
    case Kind::NoImageLoaded:
      return "NoImageLoaded";
    case Kind::TempdirCreationFailed:
      return tagged("TempdirCreationFailed", text);
    case Kind::JsonSerializationFailed:
      return tagged("JsonSerializationFailed", text);
    case Kind::IoError:
      return tagged("IoError", text);
    case Kind::InvalidParameters:
      return tagged("InvalidParameters", text);
    case Kind::ProcessingFailed:
      return tagged("ProcessingFailed", text);
    case Kind::InvalidSystemClock:
      return tagged("InvalidSystemClock", text);
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::MemoryBudgetExceeded:
      return tagged("MemoryBudgetExceeded", text);
  }
  // Reached only when kind holds none of the listed values; a new kind needs its own case above or
  // it is reported as null.
  return nullptr;
}

// The names start in lower case here, unlike those of RuntimeError and LoadError.
// ProfileLoadFailed is the one kind that reports its role, as in
// {"profileLoadFailed":["device","no such file"]}.
json IccError::to_json() const {
  switch (kind) {
    case Kind::ProfileLoadFailed:
      return json::object(
          {{"profileLoadFailed",
            json::array({role == ProfileRole::Source ? "source" : "device", text})}});
    case Kind::InvalidInputColorSpace:
      return tagged("invalidInputColorSpace", text);
    case Kind::InvalidOutputColorSpace:
      return tagged("invalidOutputColorSpace", text);
    case Kind::TransformationCreationFailed:
      return tagged("transformationCreationFailed", text);
    case Kind::InvalidColorSpace:
      return "invalidColorSpace";
    case Kind::ProfileFallbackFailed:
      return "profileFallbackFailed";
  }
  return nullptr;
}

json to_json(const ThumbnailError& error) {
  if (const auto* icc = std::get_if<IccError>(&error)) {
    return json::object({{"IccError", icc->to_json()}});
  }
  // The variant has two alternatives, so what is not an IccError is an EncodingError.
  return tagged("EncodingError", std::get<EncodingError>(error).text);
}

json LoadError::to_json() const {
  switch (kind) {
    case Kind::UnsupportedBitDepth:
      return "UnsupportedBitDepth";
    case Kind::UnsupportedColorType:
      return "UnsupportedColorType";
    case Kind::UnsupportedFileExtension:
      return "UnsupportedFileExtension";
    case Kind::Io:
      return tagged("Io", text);
    case Kind::DecodingPng:
      // Both decoders share the outer "Decoding" member and differ in the inner one:
      // {"Decoding":{"Png":"bad header"}}.
      return json::object({{"Decoding", tagged("Png", text)}});
    case Kind::DecodingTiff:
      return json::object({{"Decoding", tagged("Tiff", text)}});
  }
  return nullptr;
}

json EngineError::to_json() const {
  struct Visitor {
    json operator()(const RuntimeError& e) const {
      return json::object({{"runtimeError", e.to_json()}});
    }
    // This overload must stay: an IccError converts implicitly to ThumbnailError, so without it
    // the error would still compile but be reported under thumbnailError.
    json operator()(const IccError& e) const { return json::object({{"iccError", e.to_json()}}); }
    json operator()(const ThumbnailError& e) const {
      // The qualification is needed, since a plain to_json would find the member function
      // EngineError::to_json first.
      return json::object({{"thumbnailError", engine::to_json(e)}});
    }
    json operator()(const LoadError& e) const { return json::object({{"loadError", e.to_json()}}); }
  };
  return std::visit(Visitor{}, value_);
}

// Code 2 gives "No such file or directory (os error 2)" in the default locale.
std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code);
}

}  // namespace engine
