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
