#pragma once

/// The compiler's back end: from a checked model without errors to the three
/// artefacts of an application: the unit image (declarations and initial
/// memory), the C++ source of its native image and the application manifest
/// (tasks, located variables, source map). A pure function of its inputs; it
/// keeps no state and may run on several threads for different models.

#include <kivo/stc/Api.h>

#include <string>

namespace kivo::stc {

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
  /// Throws std::invalid_argument for a model the back end cannot lay out
  /// (an empty name, a variable larger than the image can describe).
  static Artifacts generate(const Model& model, const SourceManager& sources, const BackendOptions& options);
};

}  // namespace kivo::stc
