# Installs the build tree into a scratch prefix, then configures, builds and
# runs the outside consumer project against it.
set(prefix "${KIVO_BINARY_DIR}/install-consumer/prefix")
set(build "${KIVO_BINARY_DIR}/install-consumer/build")
file(REMOVE_RECURSE "${prefix}" "${build}")

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "step failed (${rc}): ${ARGN}")
  endif()
endfunction()

run_step(${CMAKE_COMMAND} --install "${KIVO_BINARY_DIR}" --prefix "${prefix}")
run_step(${CMAKE_COMMAND} -S "${KIVO_CONSUMER_SOURCE}" -B "${build}" -G "${KIVO_GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${KIVO_CXX_COMPILER}"
  "-DCMAKE_C_COMPILER=${KIVO_C_COMPILER}" "-DKIVO_GA_FAKE_CONTROLLER=${KIVO_GA_FAKE_CONTROLLER}"
  "-DCMAKE_BUILD_TYPE=${KIVO_BUILD_TYPE}"
  # The consumer is built like the tree it links (sanitizer runtimes included).
  "-DCMAKE_CXX_FLAGS=${KIVO_CXX_FLAGS}" "-DCMAKE_C_FLAGS=${KIVO_C_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${KIVO_EXE_LINKER_FLAGS}")
run_step(${CMAKE_COMMAND} --build "${build}")
run_step(${CMAKE_COMMAND} -E chdir "${build}" ctest --output-on-failure)

# Every installed program, library and plug-in finds the kit's libraries by
# its own run path, with no LD_LIBRARY_PATH.
file(GLOB installed "${prefix}/bin/*" "${prefix}/lib/*.so" "${prefix}/lib/zun/*.so")
foreach(file IN LISTS installed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ldd "${file}"
    OUTPUT_VARIABLE needed ERROR_QUIET)
  if(needed MATCHES "([^\n\t ]+) => not found")
    message(FATAL_ERROR "${file} cannot find ${CMAKE_MATCH_1} from the installed tree")
  endif()
endforeach()

# The Python client finds the installed kit's C library beside the tools on
# PATH, with no variable naming it. (An uninstrumented interpreter cannot
# load a sanitizer build's libraries; those builds leave this out.)
find_program(python3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(python3 AND KIVO_PYTHON_SOURCE AND NOT KIVO_CXX_FLAGS MATCHES "-fsanitize")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=KIVO_GA_CLIENT_LIBRARY --unset=LD_LIBRARY_PATH
      "PATH=${prefix}/bin:/usr/bin:/bin" "PYTHONPATH=${KIVO_PYTHON_SOURCE}" PYTHONDONTWRITEBYTECODE=1
      "${python3}" -c "import kivo_ga._native as n; print(n.lib._name)"
    RESULT_VARIABLE rc OUTPUT_VARIABLE loaded ERROR_VARIABLE why OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(FIND "${loaded}" "${prefix}/" at)
  if(NOT rc EQUAL 0 OR NOT at EQUAL 0)
    message(FATAL_ERROR "the Python client did not load the installed library: ${loaded}${why}")
  endif()
endif()
