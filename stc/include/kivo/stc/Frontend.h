#pragma once

/// The compiler's front end: parses every file of a SourceManager, resolves
/// names, checks types and evaluates constants. Each call is independent and
/// keeps no state between calls, so several compilations may run in one
/// process, also on different threads.

#include <kivo/stc/Api.h>

#include <memory>

namespace kivo::stc {

class Diagnostics;
class Model;
class SourceManager;

class KIVO_STC_API Frontend {
 public:
  /// Deepest nesting of expressions, statements, types and initial values accepted.
  static constexpr int kMaxNesting = 200;

  /// Adds the standard library's function blocks (TON, CTU, R_TRIG ...) to
  /// sources as library files; call it after adding the application's files.
  static void addStandardLibrary(SourceManager& sources);

  /// Diagnostics come sorted by file and position.
  /// Always answers a model; it is complete and consistent only when
  /// `diagnostics` holds no error afterwards.
  static std::unique_ptr<Model> check(const SourceManager& sources, Diagnostics& diagnostics);
};

}  // namespace kivo::stc
