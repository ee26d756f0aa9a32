/*
 * Finds the English sentence for a daemon error, a failed check or a job stage in one embedded
 * JSON table. For an error, parts_of walks the value down to a key and the texts it carries, and
 * error_sentence looks up the key and fills in the placeholders. Check sentences and swath stages
 * go through fill instead. An error or stage that the table does not know still gets a text, while
 * an unknown check key throws.
 */
#include "engine_client/error_sentences.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine_client/error_sentences_table.hpp"
#include "engine_client/event_text.hpp"

namespace engine::client {
namespace {

// Parsed on the first call and kept until the program ends, so pointers and references into it
// stay valid. Malformed JSON throws at that first call.
const nlohmann::json& table() {
  static const nlohmann::json parsed = nlohmann::json::parse(kErrorSentencesJson);
  return parsed;
}

// Returns null when the key is missing or its value is not a string.
const std::string* sentence_for(const std::string& key) {
  const auto& sentences = table()["sentences"];
  const auto it = sentences.find(key);
  return it != sentences.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A thumbnail's colour-management error has the colour-management error's sentence.
constexpr std::string_view kThumbnailIcc = "thumbnailError/IccError/";

// Mirrors the rewriting in error_sentence: "thumbnailError/IccError/X" is known exactly when
// "iccError/X" has a sentence.
bool known(const std::string& key) {
  if (key.starts_with(kThumbnailIcc)) {
    return sentence_for("iccError/" + key.substr(kThumbnailIcc.size())) != nullptr;
  }
  return sentence_for(key) != nullptr;
}

// The key of an error value and the texts it carries: member names and known string values
// make the key; the last unknown string is the daemon's detail, a [role, text] pair gives both.
struct Parts {
  std::string key;
  std::string detail;
  std::string role;
};

// Goes down one level for each object with a single member. {"a": {"b": "text"}} gives the key
// "a/b/text" if the table has it, otherwise the key "a/b" with the detail "text".
Parts parts_of(const nlohmann::json& error) {
  Parts parts;
  const nlohmann::json* value = &error;
  const auto append = [&parts](std::string_view name) {
    parts.key += parts.key.empty() ? std::string(name) : fmt::format("/{}", name);
  };
  for (;;) {
    if (value->is_object() && value->size() == 1) {
      append(value->begin().key());
      value = &value->begin().value();
    } else if (value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      const std::string candidate = parts.key.empty() ? text : parts.key + "/" + text;
      if (known(candidate)) {
        parts.key = candidate;
      } else {
        parts.detail = text;
      }
      return parts;
    } else if (value->is_array() && value->size() == 2 && (*value)[0].is_string() &&
               (*value)[1].is_string()) {
      parts.role = (*value)[0].get<std::string>();
      parts.detail = (*value)[1].get<std::string>();
      return parts;
    } else {
      // Numbers, null, and objects or arrays of other shapes end the walk; their JSON becomes the
      // detail, and the key gathered so far is kept.
      parts.detail = value->dump();
      return parts;
    }
  }
}

void replace_all(std::string& text, std::string_view name, std::string_view by) {
  // The search goes on behind the inserted text, so a `by` that contains `name` does not loop for
  // ever. `name` must not be empty.
  for (std::size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + by.size())) {
    text.replace(at, name.size(), by);
  }
}

// `text` with each {name} replaced by its value; every name at once, so that a value is never
// read as a name.
std::string fill(const std::string& text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    if (text[at] == '{') {
      for (const auto& [name, value] : values) {
        // The second comparison runs only after the whole name has matched, so its position is
        // never past the end of the text.
        if (text.compare(at + 1, name.size(), name) == 0 &&
            text.compare(at + 1 + name.size(), 1, "}") == 0) {
          out += value;
          at += name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    // A brace that starts none of the given names is copied as it is.
    if (!replaced) out += text[at++];
  }
  return out;
}

}  // namespace

std::string error_sentence(const nlohmann::json& error, std::string_view path) {
  Parts parts = parts_of(error);
  // A thumbnail's colour-management error reads as the thumbnail's failure followed by the
  // colour-management sentence.
  std::string lead;
  if (parts.key.starts_with(kThumbnailIcc)) {
    lead = *sentence_for("thumbnailError/IccError") + " ";
    parts.key = "iccError/" + parts.key.substr(kThumbnailIcc.size());
  }
  const std::string* sentence = sentence_for(parts.key);
  // With no sentence for the key, the whole error is described, not just the detail.
  if (sentence == nullptr) {
    return fmt::format("The daemon reported an error: {}.", error_text(error));
  }
  std::string text = lead + *sentence;
  // The daemon's texts may end in a full stop of their own.
  std::string detail = parts.detail;
  while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.pop_back();
  const auto& roles = table()["roles"];
  const auto role = roles.find(parts.role);
  replace_all(text, "{path}", path.empty() ? std::string_view("The file") : path);
  // A role missing from the table is shown under the daemon's own name for it.
  replace_all(text, "{role}", role != roles.end() ? role->get<std::string>() : parts.role);
  for (const auto& [name, words] : table()["front_ends"]["engine-client"].items()) {
    replace_all(text, "{" + name + "}", words.get<std::string>());
  }
  // Last, so that braces in the daemon's text are not taken for one of the names above.
  replace_all(text, "{detail}", detail);
  return text;
}

// at() throws for a key that is not in the table: the keys come from this program, not from the
// daemon, so there is no fallback text.
std::string check_sentence(std::string_view key,
                           std::initializer_list<std::pair<std::string_view, std::string>> values) {
  return fill(table()["checks"].at(std::string(key)).get<std::string>(), values);
}

std::string stage_words(std::string_view stage) {
  const auto& stages = table()["stages"];
  if (const auto it = stages.find(std::string(stage)); it != stages.end() && it->is_string()) {
    return it->get<std::string>();
  }
  constexpr std::string_view kSwath = "slicing_swath_";
  // "slicing_swath_3_12" becomes the sentence for swath 3 of 12. Without the second number,
  // "slicing_swath_3" falls through and reads "slicing swath 3".
  if (stage.starts_with(kSwath)) {
    const std::string_view numbers = stage.substr(kSwath.size());
    const std::size_t sep = numbers.find('_');
    if (sep != std::string_view::npos) {
      return fill(stages.at("slicing_swath").get<std::string>(),
                  {{"swath", std::string(numbers.substr(0, sep))},
                   {"swaths", std::string(numbers.substr(sep + 1))}});
    }
  }
  std::string words(stage);
  std::replace(words.begin(), words.end(), '_', ' ');
  return words;
}

std::vector<int> listed_pass_counts() { return table()["pass_counts"].get<std::vector<int>>(); }

// The keys come out sorted, as nlohmann::json keeps object members in key order.
std::vector<std::string> error_sentence_keys() {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table()["sentences"].items()) keys.push_back(key);
  return keys;
}

}  // namespace engine::client
