#pragma once

/// The compiler's back end: from a checked model without errors to the three
/// artefacts of an application: the unit image (declarations and initial
/// memory), the C++ source of its native image and the application manifest
/// (tasks, located variables, source map). A pure function of its inputs; it
/// keeps no state and may run on several threads for different models.

#include <kivo/stc/Api.h>

#include <optional>
#include <string>

namespace kivo::stc {

class Diagnostics;
class Model;
class SourceManager;

struct BackendOptions {
  std::string name;    ///< unit name; the native image is lib<name>.so
  bool debug = true;   ///< line reports and call brackets for the debugger
};

struct Artifacts {
  std::string unitImage;     ///< bytes of NAME.kvu
  std::string nativeSource;  ///< C++ of libNAME.so
  std::string nativeLib;     ///< the file name the unit image names
  std::string manifest;      ///< NAME.app.json
};

class KIVO_STC_API Backend {
 public:
  /// For a model the front end checked without errors. What no unit can
  /// hold (a variable beyond 4 GiB, a PROGRAM's VAR_IN_OUT) is reported into
  /// diagnostics, and the answer is empty. Throws std::invalid_argument for
  /// an empty name.
  static std::optional<Artifacts> generate(const Model& model, const SourceManager& sources, Diagnostics& diagnostics,
                                           const BackendOptions& options);
};

}  // namespace kivo::stc
