// Decoding of JSON-RPC params into the engine messages they request, with the exact error
// descriptions the clients rely on ("missing field `image_path`", "invalid type: null, expected
// struct ...").
//
// A record is read from a JSON object by member name (unknown members ignored) or from a JSON
// array by position. Members are checked in the record's own order and the first problem is
// reported, so a reply never depends on the order of keys in the request. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/base/messages.hpp"
#include "lib/base/processing_parameters.hpp"

namespace engine::server {

// The description of a decoding failure, without the "Invalid params: " frame.
using DecodeResult = std::expected<void, std::string>;

template <class Record>
std::expected<Record, std::string> decode_params(const nlohmann::json& params);

template <>
std::expected<LoadImage, std::string> decode_params(const nlohmann::json& params);
template <>
std::expected<GenerateThumbnail, std::string> decode_params(const nlohmann::json& params);
template <>
std::expected<ProcessImage, std::string> decode_params(const nlohmann::json& params);
template <>
std::expected<ProcessingParameters, std::string> decode_params(const nlohmann::json& params);

// How a JSON value is named in "invalid type" descriptions: "null", "boolean `true`",
// "integer `5`", "floating point `720.0`", "string \"x\"", "sequence", "map".
std::string describe_found(const nlohmann::json& value);

}  // namespace engine::server
