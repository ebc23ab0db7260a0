# House rules for every target: warnings, export header, install.

function(kivo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KIVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(KIVO_THREAD_SAFETY_ANALYSIS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta -Werror=thread-safety)
  endif()
endfunction()

# kivo_add_library(<name> EXPORT_HEADER <path under include/> EXPORT_MACRO <macro>
#                  [MODULE] SOURCES ... HEADERS ...)
# HEADERS are relative to <folder>/include. The export header is generated into
# the build tree and installed with the others.
function(kivo_add_library name)
  cmake_parse_arguments(ARG "MODULE" "EXPORT_HEADER;EXPORT_MACRO" "SOURCES;HEADERS" ${ARGN})
  if(ARG_MODULE)
    add_library(${name} MODULE ${ARG_SOURCES})
  else()
    add_library(${name} SHARED ${ARG_SOURCES})
    add_library(Kivo::${name} ALIAS ${name})
  endif()
  kivo_warnings(${name})
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${name})
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/generated/include")
  if(ARG_EXPORT_HEADER)
    include(GenerateExportHeader)
    string(MAKE_C_IDENTIFIER "${name}" base)
    generate_export_header(${name}
      BASE_NAME ${base}
      EXPORT_MACRO_NAME ${ARG_EXPORT_MACRO}
      EXPORT_FILE_NAME "${gen}/${ARG_EXPORT_HEADER}")
  endif()
  if(NOT ARG_MODULE)
    list(TRANSFORM ARG_HEADERS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/include/" OUTPUT_VARIABLE headers)
    if(ARG_EXPORT_HEADER)
      list(APPEND headers "${gen}/${ARG_EXPORT_HEADER}")
    endif()
    target_sources(${name} PUBLIC FILE_SET HEADERS
      BASE_DIRS "${CMAKE_CURRENT_SOURCE_DIR}/include" "${gen}"
      FILES ${headers})
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    install(TARGETS ${name} EXPORT KivoTargets
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  else()
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src" "${gen}")
  endif()
endfunction()

# kivo_add_test(<name> SOURCES ... LIBS ...): one GoogleTest binary, discovered
# by CTest when the tests run (not at build time, so sanitizer builds stay fast).
function(kivo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kivo_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
