// Sentences for the daemon's error values: what happened, the file or path concerned, and what
// to do; the sentences about settings that are refused or warned about before sending; and a
// print job's stages in words. They live in the request rules' table
// (src/rules/request_rules.json), which the daemon and the browser console read too; the build
// embeds it. An error value this table does not know reads as its raw JSON
// form.
//
// Pure functions over a table parsed once; callable from any thread.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::client {

// The sentence for an error event's data, e.g. {"loadError":"UnsupportedFileExtension"}.
// `path` is the file the request named (the image for a load, the output for a print job); it
// fills the sentences that name the file.
std::string error_sentence(const nlohmann::json& error, std::string_view path);

// The table's sentence about a setting checked before a job is sent (its "checks": "passes",
// "no_filter", ...), with each {name} filled from `values`; `option` is the setting's option, and
// {accepted} reads as the accepted pass counts.
std::string check_sentence(std::string_view key,
                           std::initializer_list<std::pair<std::string_view, std::string>> values);

// The daemon's progress label in the table's words: "slicing_swath_3_4" reads "swath 3 of 4".
std::string stage_words(std::string_view stage);

// The pass counts the table lists, which the browser console accepts.
std::vector<int> listed_pass_counts();

// The table's keys in order: every error value the sentences cover.
std::vector<std::string> error_sentence_keys();

}  // namespace engine::client
