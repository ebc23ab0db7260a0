# kivo_add_st_application(<name>
#   SOURCES <file.st>...        Structured Text sources, compiled together
#   [NAME <unit name>]          default <name>; the files are named after it
#   [OUTPUT_DIRECTORY <dir>]    default ${CMAKE_CURRENT_BINARY_DIR}
#   [NO_DEBUG]                  a unit that reports no lines and calls
#   [KEEP_CPP])                 leave the generated C++ beside the images
#
# Compiles the sources with kivo-stc into <dir>/<name>.kvu (the unit image),
# <dir>/lib<name>.so (the native image it names) and <dir>/<name>.app.json
# (tasks, located variables, source map), side by side so that
# `kivo-run <dir>/<name>.kvu` runs the application. <name> becomes a target
# that is built by default; its properties KIVO_UNIT_IMAGE, KIVO_NATIVE_IMAGE,
# KIVO_APP_MANIFEST and KIVO_NATIVE_DIR hold the paths, for use as
# $<TARGET_PROPERTY:<name>,KIVO_UNIT_IMAGE> in tests and commands.
#
# Inside the kit's own build the compiler is the tool target kivo-stc-tool;
# from an installed package it is the installed kivo-stc
# (KIVO_STC_EXECUTABLE, set by KivoConfig.cmake). The native image is built
# by the C++ compiler of the calling project.
include_guard(GLOBAL)

function(kivo_add_st_application target)
  cmake_parse_arguments(ARG "NO_DEBUG;KEEP_CPP" "NAME;OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  set(name "${target}")
  if(ARG_NAME)
    set(name "${ARG_NAME}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "kivo_add_st_application(${target}): SOURCES is required")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kivo_add_st_application(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_-]*$")
    message(FATAL_ERROR "kivo_add_st_application(${name}): the name must be a plain file name")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  get_filename_component(dir "${ARG_OUTPUT_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")

  if(TARGET kivo-stc-tool)
    set(compiler "$<TARGET_FILE:kivo-stc-tool>")
    # The tool builds the native image against the kit's headers and
    # kivo-vm-cc in the build tree: both must be there first.
    set(tool_depends kivo-stc-tool kivo-vm-cc)
  elseif(KIVO_STC_EXECUTABLE)
    set(compiler "${KIVO_STC_EXECUTABLE}")
    set(tool_depends "${KIVO_STC_EXECUTABLE}")
  else()
    message(FATAL_ERROR "kivo_add_st_application(${target}): no kivo-stc; use find_package(Kivo CONFIG)")
  endif()

  set(sources)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    list(APPEND sources "${path}")
  endforeach()

  set(options --name "${name}" -o "${dir}" --cxx "${CMAKE_CXX_COMPILER}")
  set(outputs "${dir}/${name}.kvu" "${dir}/lib${name}.so" "${dir}/${name}.app.json")
  if(ARG_NO_DEBUG)
    list(APPEND options --no-debug)
  endif()
  if(ARG_KEEP_CPP)
    list(APPEND options --keep-cpp)
  endif()

  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND "${compiler}" ${options} ${sources}
    DEPENDS ${sources} ${tool_depends}
    COMMENT "Compiling Structured Text application ${name}"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${target} ALL DEPENDS ${outputs} SOURCES ${sources})
  set_target_properties(${target} PROPERTIES
    KIVO_UNIT_IMAGE "${dir}/${name}.kvu"
    KIVO_NATIVE_IMAGE "${dir}/lib${name}.so"
    KIVO_APP_MANIFEST "${dir}/${name}.app.json"
    KIVO_NATIVE_DIR "${dir}")
endfunction()
