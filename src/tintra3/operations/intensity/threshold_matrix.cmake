# The threshold table that screening embeds: checked here and pulled in by the assembler's
# .incbin while threshold_matrix.cpp compiles; OBJECT_DEPENDS rebuilds that object whenever the
# table changes. tools/threshold_matrix_gen writes the table.
set(_engine_threshold_matrix "${CMAKE_CURRENT_LIST_DIR}/threshold_matrix.bin")
file(SIZE "${_engine_threshold_matrix}" _engine_threshold_matrix_size)
if(NOT _engine_threshold_matrix_size EQUAL 4194304)
  message(FATAL_ERROR "${_engine_threshold_matrix} has ${_engine_threshold_matrix_size} bytes, "
                      "expected 4194304; rewrite it with tools/threshold_matrix_gen.")
endif()
if(_engine_threshold_matrix MATCHES "[\"\\\\\n]")
  message(FATAL_ERROR "The source path must not contain quotes or backslashes: ${_engine_threshold_matrix}")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/threshold_matrix.cpp PROPERTIES
    COMPILE_DEFINITIONS "ENGINE_THRESHOLD_MATRIX_PATH=\"${_engine_threshold_matrix}\""
    OBJECT_DEPENDS "${_engine_threshold_matrix}")
