# Writes the standard library's ST sources into a C++ file that the compiler
# embeds, so that kivo-stc finds them without any flag or installed file.
# The counters are one template instantiated for each counter type.
function(kivo_embed_standard_library out)
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}/lib")
  set(counters "")
  file(READ "${dir}/counters.st.in" template)
  foreach(variant "INT;;32767;-32768" "INT;_INT;32767;-32768" "DINT;_DINT;2147483647;-2147483648"
               "LINT;_LINT;9223372036854775807;-9223372036854775808" "UDINT;_UDINT;4294967295;0"
               "ULINT;_ULINT;18446744073709551615;0")
    list(GET variant 0 TYPE)
    list(GET variant 1 SUFFIX)
    list(GET variant 2 MAX)
    list(GET variant 3 MIN)
    string(CONFIGURE "${template}" instance @ONLY)
    string(APPEND counters "${instance}\n")
  endforeach()
  set(entries "")
  foreach(part bistables edges timers)
    file(READ "${dir}/${part}.st" text)
    string(APPEND entries "    {\"lib/${part}.st\", R\"KIVOLIB(${text})KIVOLIB\"},\n")
  endforeach()
  string(APPEND entries "    {\"lib/counters.st\", R\"KIVOLIB(${counters})KIVOLIB\"},\n")
  file(CONFIGURE OUTPUT "${out}" CONTENT "// Generated from stc/lib at configure time; edit the .st files there.
#include \"StandardLibrary.h\"

namespace kivo::stc {

const std::vector<LibraryFile>& standardLibraryFiles() {
  static const std::vector<LibraryFile> files = {
${entries}  };
  return files;
}

}  // namespace kivo::stc
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${dir}/counters.st.in" "${dir}/bistables.st" "${dir}/edges.st" "${dir}/timers.st")
endfunction()
