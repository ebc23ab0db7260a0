# Compiled applications for tests and examples: a unit image written by
# kivo-imagegen from a JSON unit description, and beside it, in the same
# folder, its native image built from C++ sources that behave like compiled
# code (see include/kivo/native/Compiled.h). The runtime opens the native
# image from the directory of the unit's file under the name the unit's
# "nativeLib" gives, so the two always land side by side.
#
#   include(${PROJECT_SOURCE_DIR}/testing/native/KivoNativeImage.cmake)
#   kivo_add_native_image(<target>
#     UNIT <description.json>     JSON unit description; its "nativeLib" names
#                                 the native image file
#     SOURCES <file>...           the "compiled code"
#     [IMAGE <file name>]         unit image file name (default <target>.kvu)
#     [OUTPUT_DIRECTORY <dir>]    default ${CMAKE_CURRENT_BINARY_DIR}/<target>
#     [LIBS <target>...])         further libraries the native code links
#
# <target> is the native image (a MODULE library linking kivo-vm-cc); building
# it also writes the unit image. Its properties KIVO_UNIT_IMAGE and
# KIVO_NATIVE_DIR hold the unit image path and the folder, for use as
# $<TARGET_PROPERTY:<target>,KIVO_UNIT_IMAGE> in test definitions or commands;
# $<TARGET_FILE:<target>> is the native image. The function may be called
# from any folder, before or after tools/ defines kivo-imagegen.
include_guard(GLOBAL)

set(KIVO_NATIVE_SUPPORT_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE INTERNAL "")

function(kivo_add_native_image target)
  cmake_parse_arguments(ARG "" "UNIT;IMAGE;OUTPUT_DIRECTORY" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_UNIT OR NOT ARG_SOURCES)
    message(FATAL_ERROR "kivo_add_native_image(${target}): UNIT and SOURCES are required")
  endif()
  get_filename_component(unit "${ARG_UNIT}" ABSOLUTE)
  if(NOT ARG_IMAGE)
    set(ARG_IMAGE "${target}.kvu")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  endif()

  # The native image's file name comes from the description itself, so the
  # two cannot disagree.
  file(READ "${unit}" description)
  string(JSON native_lib ERROR_VARIABLE json_error GET "${description}" nativeLib)
  if(json_error OR native_lib STREQUAL "")
    message(FATAL_ERROR "kivo_add_native_image(${target}): ${ARG_UNIT} names no \"nativeLib\"")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${unit}")

  set(image "${ARG_OUTPUT_DIRECTORY}/${ARG_IMAGE}")
  add_custom_command(OUTPUT "${image}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ARG_OUTPUT_DIRECTORY}"
    COMMAND kivo-imagegen "${unit}" -o "${image}"
    DEPENDS "${unit}" kivo-imagegen
    COMMENT "Writing unit image ${ARG_IMAGE}"
    VERBATIM)
  add_custom_target(${target}-unit DEPENDS "${image}")

  add_library(${target} MODULE ${ARG_SOURCES})
  kivo_warnings(${target})
  target_link_libraries(${target} PRIVATE kivo-native-support ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME "${native_lib}"
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}"
    KIVO_UNIT_IMAGE "${image}"
    KIVO_NATIVE_DIR "${ARG_OUTPUT_DIRECTORY}")
  add_dependencies(${target} ${target}-unit)
endfunction()
