# Writes the rules and defaults of request_rules.json (INPUT) into OUTPUT as a C++ header of
# compile-time constants in engine::rules, so that the daemon and engine-client check requests
# against the one table that the browser console reads too. A member that is missing or of the
# wrong JSON type stops the build.
#
#   cmake -DINPUT=request_rules.json -DOUTPUT=request_rules_table.hpp -P generate_rules.cmake
file(READ "${INPUT}" json)

# The value at the member path ARGN, which must be of JSON type `type`.
function(rule out type)
  string(JSON value ERROR_VARIABLE error GET "${json}" ${ARGN})
  string(JSON found ERROR_VARIABLE error TYPE "${json}" ${ARGN})
  if(error OR NOT found STREQUAL type)
    string(JOIN "." where ${ARGN})
    message(FATAL_ERROR "${INPUT}: member ${where} must be of type ${type} (${found}${error})")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A JSON number as a C++ double literal (1 reads 1.0).
function(double_literal out text)
  if(text MATCHES "^-?[0-9]+$")
    set(text "${text}.0")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A JSON string as a C++ string literal: the table's strings hold no backslash or quote here.
function(string_literal out text)
  if(text MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${INPUT}: default string '${text}' needs escaping")
  endif()
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(boolean_literal out text)
  string(TOLOWER "${text}" text)
  if(text STREQUAL "on" OR text STREQUAL "true")
    set(${out} "true" PARENT_SCOPE)
  else()
    set(${out} "false" PARENT_SCOPE)
  endif()
endfunction()

rule(pixels_per_inch NUMBER pixels_per_inch)
rule(max_offset_spread NUMBER limits max_offset_spread)
rule(job_width_bits NUMBER limits job_width_bits)
rule(max_job_height NUMBER limits max_job_height)

rule(pass_counts_json ARRAY pass_counts)
string(JSON count LENGTH "${json}" pass_counts)
set(pass_counts "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  rule(passes NUMBER pass_counts ${i})
  list(APPEND pass_counts "${passes}")
endforeach()
list(JOIN pass_counts ", " pass_counts)

rule(positive_json ARRAY positive)
string(JSON positive_count LENGTH "${json}" positive)
set(positive "")
math(EXPR last "${positive_count} - 1")
foreach(i RANGE ${last})
  rule(name STRING positive ${i})
  list(APPEND positive "\"${name}\"")
endforeach()
list(JOIN positive ", " positive)

set(inks cyan magenta yellow black)
set(intensities "")
foreach(ink IN LISTS inks)
  rule(value NUMBER defaults intensities ${ink})
  list(APPEND intensities "${value}")
endforeach()
list(JOIN intensities ", " intensities)
set(offsets "")
foreach(name IN LISTS inks ITEMS voffset)
  rule(value NUMBER defaults offsets ${name})
  list(APPEND offsets "${value}")
endforeach()
list(JOIN offsets ", " offsets)
rule(hcalibration NUMBER defaults general hcalibration)
double_literal(hcalibration "${hcalibration}")
rule(vdpi NUMBER defaults general vdpi)
rule(dpi NUMBER defaults general dpi)
rule(passes NUMBER defaults general passes)
rule(bidirectional BOOLEAN defaults general bidirectional)
boolean_literal(bidirectional "${bidirectional}")
rule(input_profile STRING defaults general input_profile)
string_literal(input_profile "${input_profile}")
rule(output_profile STRING defaults general output_profile)
string_literal(output_profile "${output_profile}")
rule(icc_transformation BOOLEAN defaults general icc_transformation)
boolean_literal(icc_transformation "${icc_transformation}")
rule(no_filter NUMBER defaults general no_filter)

file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} at build time; edit that file, not this one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace engine::rules {

inline constexpr std::int32_t kImagePixelsPerInch = ${pixels_per_inch};
inline constexpr std::array<std::int32_t, ${count}> kPassCounts{${pass_counts}};
inline constexpr std::array<std::string_view, ${positive_count}> kPositiveFields{${positive}};
inline constexpr std::int64_t kMaxInkOffsetSpread = ${max_offset_spread}ll;
inline constexpr std::uint64_t kMaxJobWidth = (std::uint64_t{1} << ${job_width_bits}) - 1;
inline constexpr std::uint64_t kMaxJobHeight = ${max_job_height}ull;

// The defaults of processImage's `parameters`.
inline constexpr std::array<std::int32_t, 4> kDefaultIntensities{${intensities}};
inline constexpr std::array<std::int32_t, 5> kDefaultOffsets{${offsets}};  // C, M, Y, K, voffset
inline constexpr double kDefaultHcalibration = ${hcalibration};
inline constexpr std::int32_t kDefaultVdpi = ${vdpi};
inline constexpr std::int32_t kDefaultDpi = ${dpi};
inline constexpr std::int32_t kDefaultPasses = ${passes};
inline constexpr bool kDefaultBidirectional = ${bidirectional};
inline constexpr std::string_view kDefaultInputProfile = ${input_profile};
inline constexpr std::string_view kDefaultOutputProfile = ${output_profile};
inline constexpr bool kDefaultIccTransformation = ${icc_transformation};
inline constexpr std::uint8_t kDefaultNoFilter = ${no_filter};

}  // namespace engine::rules
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
