# Writes INPUT's text into OUTPUT as a C++ header declaring, in NAMESPACE, the string_view NAME
# and NAMESha256 (the text's SHA-256 in hex), so that a file kept as a real source (a data table
# shared with other front ends, a web page) is compiled into a program unchanged.
#
# With INSERT_MARKER and INSERT_FILE, the one occurrence of the marker in INPUT is replaced by
# INSERT_FILE's text first: a script can carry a data table that another program reads too.
#
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DNAMESPACE=... \
#         [-DINSERT_MARKER=... -DINSERT_FILE=...] -P embed_text.cmake
file(READ "${INPUT}" text)
if(DEFINED INSERT_MARKER)
  file(READ "${INSERT_FILE}" inserted)
  string(FIND "${text}" "${INSERT_MARKER}" first)
  string(FIND "${text}" "${INSERT_MARKER}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${INPUT} must hold the marker '${INSERT_MARKER}' exactly once")
  endif()
  string(REPLACE "${INSERT_MARKER}" "${inserted}" text "${text}")
endif()
if(text MATCHES "\\)engine_text\"")
  message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
endif()
string(SHA256 hash "${text}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; edit that file, not this one.\n"
  "#pragma once\n\n#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "inline constexpr std::string_view ${NAME} = R\"engine_text(${text})engine_text\";\n"
  "inline constexpr std::string_view ${NAME}Sha256 = \"${hash}\";\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
