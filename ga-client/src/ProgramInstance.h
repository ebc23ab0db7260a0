#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kivo::vm {
class Unit;
class Variable;
}  // namespace kivo::vm

namespace kivo::ga::client {

/// The variables of one program of a downloaded unit, built as the
/// controller's program instance builds them: one variable tree per
/// parameter, nested variables for the accesses 1, 2, 4 and 12, and the
/// instance variables without the accesses 3, 6 and 7. No memory is laid
/// out: the client keeps its own mirror. Owns its variables; the unit must
/// outlive it. Not shared between threads.
class ProgramInstance {
public:
  /// Null when the unit has no callable of that name. Throws
  /// std::logic_error("program not found") for a callable that is not a
  /// program, and what building the variable trees throws.
  static std::unique_ptr<ProgramInstance> load(const vm::Unit& unit, const std::string& name);
  /// The read-only program a controller serves its task statistics as
  /// (kivo/ga/TaskStatisticsRecord.h): one record per program named in
  /// programs, in that order.
  static std::unique_ptr<ProgramInstance> taskStatistics(const std::vector<std::string>& programs);

  ~ProgramInstance();
  ProgramInstance(const ProgramInstance&) = delete;
  ProgramInstance& operator=(const ProgramInstance&) = delete;

  const std::string& name() const { return name_; }
  const std::vector<vm::Variable*>& variables() const { return variables_; }
  const std::vector<vm::Variable*>& instanceVariables() const { return instanceVariables_; }

private:
  explicit ProgramInstance(std::string name) : name_(std::move(name)) {}

  std::string name_;
  std::vector<vm::Variable*> variables_;  // owned
  std::vector<vm::Variable*> instanceVariables_;
};

}  // namespace kivo::ga::client
