// Sentences for the daemon's error values: what happened, the file or path concerned, and what
// to do. The sentences live in error_sentences.json, a table that other front ends share; the
// build embeds it. An error value this table does not know reads as its raw JSON form.
//
// Pure functions over a table parsed once; callable from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace engine::client {

// The sentence for an error event's data, e.g. {"loadError":"UnsupportedFileExtension"}.
// `path` is the file the request named (the image for a load, the output for a print job); it
// fills the sentences that name the file.
std::string error_sentence(const nlohmann::json& error, std::string_view path);

// The table's keys in order: every error value the sentences cover.
std::vector<std::string> error_sentence_keys();

}  // namespace engine::client
