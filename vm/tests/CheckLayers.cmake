cmake_minimum_required(VERSION 3.25)

# Fails when a file of an area of vm/src, or a public header of an area,
# includes a header of a higher area. Run by CTest (vm.layers) as
#   cmake -DVM_DIR=<vm folder> -DAREAS=a,b,... -DHEADERS_<area>=h1,h2,... -P CheckLayers.cmake
# with the areas lowest first and the public headers of each (paths under
# include/). A private header belongs to the folder it is in.

# The one known exception: the engine creates the debugger context that
# VirtualMachine::context() hands out, so it has to see its class.
set(allowed
  "engine/VirtualMachineEngine.cpp>kivo/vm/DebuggerContext.h"
  "engine/VirtualMachineImpl.h>kivo/vm/DebuggerContext.h")

string(REPLACE "," ";" areas "${AREAS}")
set(rank 0)
set(files)
foreach(area IN LISTS areas)
  set(rank_of_${area} ${rank})
  math(EXPR rank "${rank} + 1")
  string(REPLACE "," ";" headers "${HEADERS_${area}}")
  foreach(header IN LISTS headers)
    set(area_of_${header} ${area})
    list(APPEND files "include/${header}")
    set(file_area_include/${header} ${area})
  endforeach()
  file(GLOB own RELATIVE "${VM_DIR}" "${VM_DIR}/src/${area}/*")
  foreach(f IN LISTS own)
    list(APPEND files "${f}")
    set(file_area_${f} ${area})
  endforeach()
endforeach()
if(NOT files)
  message(FATAL_ERROR "no files found under ${VM_DIR}")
endif()

set(faults 0)
foreach(f IN LISTS files)
  set(area ${file_area_${f}})
  file(STRINGS "${VM_DIR}/${f}" lines REGEX "^#include [<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include [<\"]([^>\"]+)[>\"].*" "\\1" included "${line}")
    string(REGEX REPLACE "/.*" "" first "${included}")
    if(DEFINED rank_of_${first} AND NOT included MATCHES "^kivo/")
      set(target ${first})
    elseif(DEFINED area_of_${included})
      set(target ${area_of_${included}})
    else()
      continue()
    endif()
    string(REGEX REPLACE "^src/" "" shown "${f}")
    if(rank_of_${target} GREATER rank_of_${area} AND NOT "${shown}>${included}" IN_LIST allowed)
      message(SEND_ERROR "${f} (${area}) includes ${included} (${target})")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()
list(LENGTH files count)
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} includes point from a lower area to a higher one")
endif()
message(STATUS "${count} files, every include points to the same or a lower area")
