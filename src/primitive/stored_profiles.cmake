# The two ICC profiles the program carries, checked here and embedded byte for byte by
# stored_profiles.cpp. The files themselves never enter the source tree: they come from
# ENGINE_ICC_DIR (see the top-level CMakeLists.txt).

# name; size in bytes; profile ID (header bytes 84 to 99); where to obtain the file
set(_engine_stored_profiles
    "sRGB_v4_ICC_preference.icc|60960|34562abf994ccd066d2c5721d0d68c5d|the International Color Consortium, https://www.color.org/srgbprofiles.xalter (sRGB v4 ICC preference profile)"
    "eciCMYK.icc|1797792|a9ddac254a922055e0e01dcdc8146da7|the European Color Initiative, https://www.eci.org/en/downloads (eciCMYK, FOGRA53)")

file(REAL_PATH "${ENGINE_ICC_DIR}" _engine_icc_dir)
foreach(_entry IN LISTS _engine_stored_profiles)
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _size)
  list(GET _fields 2 _id)
  list(GET _fields 3 _source)
  set(_path "${_engine_icc_dir}/${_name}")
  set(_obtain "Obtain ${_name} from ${_source} and put it in ENGINE_ICC_DIR (${_engine_icc_dir}), or set ENGINE_ICC_DIR to the directory that holds it.")
  if(NOT EXISTS "${_path}" OR IS_DIRECTORY "${_path}")
    message(FATAL_ERROR "Stored ICC profile ${_path} is missing. ${_obtain}")
  endif()
  file(SIZE "${_path}" _actual_size)
  if(NOT _actual_size EQUAL _size)
    message(FATAL_ERROR "Stored ICC profile ${_path} has ${_actual_size} bytes, expected ${_size}: "
                        "it is not the published profile. ${_obtain}")
  endif()
  file(READ "${_path}" _actual_id OFFSET 84 LIMIT 16 HEX)
  if(NOT _actual_id STREQUAL _id)
    message(FATAL_ERROR "Stored ICC profile ${_path} has profile ID ${_actual_id}, expected ${_id}: "
                        "it is not the published profile. ${_obtain}")
  endif()
  # Re-check whenever a profile file changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_path}")
endforeach()

set(_engine_srgb_path "${_engine_icc_dir}/sRGB_v4_ICC_preference.icc")
set(_engine_cmyk_path "${_engine_icc_dir}/eciCMYK.icc")
foreach(_path IN ITEMS "${_engine_srgb_path}" "${_engine_cmyk_path}")
  if(_path MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "ENGINE_ICC_DIR must not contain quotes or backslashes: ${_path}")
  endif()
endforeach()
# The assembler's .incbin reads the files while compiling stored_profiles.cpp; OBJECT_DEPENDS
# rebuilds that object whenever one of them changes.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/stored_profiles.cpp PROPERTIES
    COMPILE_DEFINITIONS "ENGINE_SRGB_PROFILE_PATH=\"${_engine_srgb_path}\";ENGINE_CMYK_PROFILE_PATH=\"${_engine_cmyk_path}\""
    OBJECT_DEPENDS "${_engine_srgb_path};${_engine_cmyk_path}")
