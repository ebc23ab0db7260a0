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

  /// Diagnostics come sorted by file and position.
  /// Always answers a model; it is complete and consistent only when
  /// `diagnostics` holds no error afterwards.
  static std::unique_ptr<Model> check(const SourceManager& sources, Diagnostics& diagnostics);
};

}  // namespace kivo::stc
