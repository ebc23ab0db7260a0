#pragma once

/// Builds a native image from generated C++ with the system's C++ compiler.
/// Runs the compiler as a child process with an argument vector (no shell),
/// waits for it and answers its diagnostics. Blocks the calling thread.

#include <kivo/stc/Api.h>

#include <string>
#include <vector>

namespace kivo::stc {

struct Toolchain {
  std::string cxx = "c++";                ///< compiler command, looked up on PATH
  std::vector<std::string> includeDirs;   ///< folders holding <kivo/vm/Context.h> and its export header
  std::string libraryDir;                 ///< folder holding libkivo-vm-cc.so
  bool optimize = true;
};

struct NativeBuildResult {
  bool ok = false;
  std::string output;   ///< what the compiler wrote to stdout and stderr
};

class KIVO_STC_API NativeBuild {
 public:
  /// Compiles source (a .cpp file) into the shared library output.
  static NativeBuildResult build(const Toolchain& toolchain, const std::string& source, const std::string& output);
};

}  // namespace kivo::stc
