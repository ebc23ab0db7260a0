#pragma once

#include <kivo/vm/Api.h>

#include <string>
#include <vector>

namespace kivo::vm {

/// The variable path syntax: splits a path such as "Main.m[2,3].x" or
/// ".gTemp" into the components the symbol tree is walked by, one component
/// per tree level ("Main.m", "[2]", "[2,3]", "x"). Components keep their
/// characters as written (case, blanks); matching is the symbol manager's job.
/// The operations keep no state and may be called from any thread.
class KIVO_VM_API VariablePath {
public:
  VariablePath() = delete;

  /// Splits a complete path. Throws std::logic_error("parse variable path
  /// error") for a program path without a program name or a variable name.
  /// A global path of dots only gives an empty list.
  static std::vector<std::string> parsePath(const std::string& path);

  /// Splits one dot-separated part (a name with any subscripts) into the
  /// name and one component per subscripted dimension.
  static std::vector<std::string> parseArrayPath(const std::string& part);

  /// Turns the text between one pair of brackets into its array-level
  /// components: "2,3" gives "[2]" and "[2,3]".
  static std::vector<std::string> parseArrayItem(const std::string& indexList);
};

}  // namespace kivo::vm
