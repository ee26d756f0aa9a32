// Path rules of image loading: the final component of a path, its extension, the image format
// the extension names, and the final component as display text.
//
// Pure functions over the path text; they never touch the file system and are safe to call
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::primitive {

enum class ImageFormat { Tiff, Png };

// The final component of `path`, where both "/" and "\" end a component. Trailing separators
// and "." components are skipped; a final ".." (or a path with no component at all) has none.
std::optional<std::string_view> final_component(std::string_view path);

// The text after the last "." of the final component, unless that dot is its first character;
// empty when there is no extension.
std::string_view file_extension(std::string_view path);

// TIFF for "tif" and "tiff", PNG for "png", in any letter case; nothing for any other extension.
std::optional<ImageFormat> image_format_for(std::string_view path);

// `bytes` as UTF-8 text with every ill-formed sequence replaced by U+FFFD, one replacement for
// each maximal ill-formed subpart (the usual lossy decoding).
std::string lossy_utf8(std::string_view bytes);

}  // namespace engine::primitive
