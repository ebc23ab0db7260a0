#pragma once

#include <kivo/host/Api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm {
class ProgramInfo;
class Unit;
}  // namespace kivo::vm

namespace kivo::host {

/// What an application change does with one variable.
enum class TransferAction {
  Kept,       ///< same path and type: the value moves over as it is
  Converted,  ///< a widening (INT to DINT, REAL to LREAL, a longer STRING) or an array of other bounds
  Added,      ///< only in the new application: its initial value
  Reset,      ///< retyped beyond a widening: its initial value in the new type
  Dropped,    ///< only in the old application: its value is lost
};

/// The word the reports use for an action: "kept", "converted", ...
KIVO_HOST_API const char* transferActionName(TransferAction action);

/// One line of a transfer report. Paths are those of the symbol manager
/// (".global", "Program.variable.member", "Program.table[*]" for the
/// elements of an array taken together); types as declared ("DINT",
/// "STRING[20]", "ARRAY[0..9] OF INT", a function block's name).
struct TransferEntry {
  TransferAction action{};
  std::string path;
  std::string oldType;  ///< empty for Added
  std::string newType;  ///< empty for Dropped
  std::string note;     ///< what else happened: "elements [10..19] dropped"

  friend bool operator==(const TransferEntry&, const TransferEntry&) = default;
};

/// What an application change does with every variable, decided from the
/// declarations of the two applications alone.
struct KIVO_HOST_API TransferReport {
  std::vector<TransferEntry> entries;

  std::size_t count(TransferAction action) const;
  /// The entries a strict change refuses: every reset and dropped one.
  std::vector<TransferEntry> strictViolations() const;
  /// One line per entry ("kept Main.cycle (UDINT)", "converted .speed
  /// (INT -> DINT)"), then the counts; `withKept` false leaves out the
  /// kept lines but not their count.
  std::string text(bool withKept = true) const;
};

/// How the state of a running application moves into its replacement: a
/// flat plan of copies and conversions between the memories of the two,
/// worked out once from their declarations, and the report of what it
/// does. Variables are matched by path: globals and retained globals by
/// name (a global may move between the two memories), the variables of
/// each program instance of the old application in the program instance
/// of the same name, and within them structure members and the members
/// of function block instances by name, array elements by index (the
/// indices both have). A variable whose type is the same keeps its bytes
/// whole, function block instances with their internal state; one whose
/// type is widened is converted; any other is left at its new initial
/// value. Constants take the new application's values. References inside
/// function block instances (VAR_IN_OUT) are never carried over: they
/// point into the old memory.
///
/// Building the plan reads declarations and addresses only, so it may be
/// done while the old application runs; both units and their program
/// instances must outlive the plan. apply() reads the old memories and
/// writes the new ones: the caller makes sure that no cycle of either
/// runs meanwhile and holds the old unit's global lock if anything else
/// could write its globals.
class KIVO_HOST_API StateTransfer {
public:
  /// The program instances are matched by name (case does not matter).
  /// Throws std::runtime_error when a program instance does not belong to
  /// its unit's declarations.
  StateTransfer(const vm::Unit& from, const std::vector<vm::ProgramInfo*>& fromPrograms, vm::Unit& to,
                const std::vector<vm::ProgramInfo*>& toPrograms);

  const TransferReport& report() const { return report_; }
  /// Runs the plan: copies and conversions only, allocating nothing.
  void apply() const noexcept;

  /// The plan's size: memory copies (adjacent ones merged) and conversions.
  std::size_t copies() const { return copies_.size(); }
  std::size_t conversions() const { return conversions_.size(); }
  /// The bytes the copies move.
  std::size_t bytes() const;

  struct Copy {
    const unsigned char* from;
    unsigned char* to;
    std::size_t size;
  };
  struct Conversion {
    const unsigned char* from;
    unsigned char* to;
    std::uint8_t source;  ///< vm::DataType
    std::uint8_t target;
    std::uint32_t fromSize;
    std::uint32_t toSize;
  };

private:
  friend class TransferBuilder;

  std::vector<Copy> copies_;
  std::vector<Conversion> conversions_;
  TransferReport report_;
};

}  // namespace kivo::host
