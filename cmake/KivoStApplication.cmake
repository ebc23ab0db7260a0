# kivo_add_st_application(<target> SOURCES <file.st>... [NAME <unit name>]
#                         [OUTPUT_DIRECTORY <dir>] [NO_DEBUG])
#
# Compiles Structured Text with kivo-stc into <dir>/<name>.kvu, the native
# image lib<name>.so beside it and <name>.app.json (name defaults to the
# target, dir to the current binary folder). <target> is a custom target
# built by default; its properties KIVO_UNIT_IMAGE, KIVO_NATIVE_IMAGE,
# KIVO_APP_MANIFEST and KIVO_NATIVE_DIR hold the paths, for use as
# $<TARGET_PROPERTY:<target>,KIVO_UNIT_IMAGE> in tests and commands. In the
# kit's own build tree the tool is the kivo-stc-tool target; in the installed
# package it is the installed kivo-stc.
include_guard(GLOBAL)

function(kivo_add_st_application target)
  cmake_parse_arguments(ARG "NO_DEBUG" "NAME;OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "kivo_add_st_application(${target}): SOURCES are required")
  endif()
  if(NOT ARG_NAME)
    set(ARG_NAME "${target}")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  if(TARGET kivo-stc-tool)
    set(tool "$<TARGET_FILE:kivo-stc-tool>")
    set(tool_deps kivo-stc-tool kivo-vm-cc)
  elseif(KIVO_STC_EXECUTABLE)
    set(tool "${KIVO_STC_EXECUTABLE}")
    set(tool_deps "${KIVO_STC_EXECUTABLE}")
  else()
    message(FATAL_ERROR "kivo_add_st_application(${target}): no kivo-stc (KIVO_STC_EXECUTABLE is not set)")
  endif()

  set(sources)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    list(APPEND sources "${path}")
  endforeach()
  set(flags)
  if(ARG_NO_DEBUG)
    list(APPEND flags --no-debug)
  endif()

  set(dir "${ARG_OUTPUT_DIRECTORY}")
  set(image "${dir}/${ARG_NAME}.kvu")
  set(native "${dir}/lib${ARG_NAME}.so")
  set(manifest "${dir}/${ARG_NAME}.app.json")
  add_custom_command(OUTPUT "${image}" "${native}" "${manifest}"
    COMMAND "${tool}" -o "${dir}" --name "${ARG_NAME}" --cxx "${CMAKE_CXX_COMPILER}" ${flags} ${sources}
    DEPENDS ${sources} ${tool_deps}
    COMMENT "Compiling Structured Text application ${ARG_NAME}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${image}" "${native}" "${manifest}")
  set_target_properties(${target} PROPERTIES
    KIVO_UNIT_IMAGE "${image}"
    KIVO_NATIVE_IMAGE "${native}"
    KIVO_APP_MANIFEST "${manifest}"
    KIVO_NATIVE_DIR "${dir}")
endfunction()
