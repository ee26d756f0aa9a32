# engine_compile_in_batches(<target> BASE <dir> [ALONE <file>...]): compiles the target's .cpp
# files in batches of eight, one translation unit each (a unity build). Files of one library or
# test directory spend much of their compile time on the same standard library, fmt, JSON and
# GoogleTest templates, which a batch instantiates and optimises once.
#
# A batch is a file of #include lines with paths relative to BASE (which the target gets as a
# private include directory), so that it is the same file in every clone and the compiler cache
# serves it to a clone in another folder (CMake's own unity files name absolute paths). The
# batched files stay in the target, for editors, but compile only through their batch.
#
# A file compiles alone when it is named in ALONE, is generated or lies outside BASE, or has
# flags of its own (COMPILE_OPTIONS, COMPILE_DEFINITIONS, COMPILE_FLAGS, INCLUDE_DIRECTORIES: an
# instruction set or a definition must not reach the rest of its batch). Files of one target
# share a batch, so a name that a file keeps to itself (even in an anonymous namespace) must not
# be used by another file of the same target.
set(engine_batch_size 8)

function(engine_compile_in_batches target)
  cmake_parse_arguments(arg "" "BASE" "ALONE" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(lines "")
  set(batched "")
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
    if(NOT path MATCHES "\\.cpp$" OR path IN_LIST arg_ALONE)
      continue()
    endif()
    cmake_path(IS_PREFIX arg_BASE ${path} NORMALIZE inside)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE generated)
    if(NOT inside OR generated)
      continue()
    endif()
    set(own_flags FALSE)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own_flags TRUE)
      endif()
    endforeach()
    if(own_flags)
      continue()
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${arg_BASE} OUTPUT_VARIABLE relative)
    list(APPEND lines "#include \"${relative}\"")
    list(APPEND batched ${path})
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(index 0)
  while(lines)
    list(SUBLIST lines 0 ${engine_batch_size} batch)
    list(REMOVE_ITEM lines ${batch})
    list(JOIN batch "\n" content)
    set(batch_file ${binary_dir}/batches/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}\n" @ONLY)
    target_sources(${target} PRIVATE ${batch_file})
    math(EXPR index "${index} + 1")
  endwhile()
  set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES
                              HEADER_FILE_ONLY ON)
  target_include_directories(${target} PRIVATE ${arg_BASE})
endfunction()
