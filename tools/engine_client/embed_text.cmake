# Writes INPUT's text into OUTPUT as a C++ header declaring the string_view NAME, so that a data
# file shared with other front ends is compiled into the client unchanged.
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_text.cmake
file(READ "${INPUT}" text)
if(text MATCHES "\\)engine_text\"")
  message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; edit that file, not this one.\n"
  "#pragma once\n\n#include <string_view>\n\n"
  "namespace engine::client {\n\n"
  "inline constexpr std::string_view ${NAME} = R\"engine_text(${text})engine_text\";\n\n"
  "}  // namespace engine::client\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
