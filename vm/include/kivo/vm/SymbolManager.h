#pragma once

#include <kivo/vm/Api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::vm {

class ProgramInfo;
class Symbol;
class SymbolManagerImpl;
class Unit;
class Variable;

/// Symbolic access to every variable of a unit and its program instances:
/// the top-level variables, a tree of symbols built on demand, lookup by
/// variable path (see VariablePath) and copies of a symbol's bytes under
/// the right lock. The manager owns the symbols it hands out (valid until
/// dettach() or destruction) and nothing else; the unit and the programs
/// must outlive the attachment. Resolved paths are cached by their
/// lower-case prefixes, so a lookup below a structure found before starts
/// at that structure; array elements are reached by index directly.
///
/// attach, dettach, first, find and the operations of the symbols change
/// the symbol tree and must be called from one thread at a time. read and
/// write may be called from any thread while the application runs: with
/// lock set they hold the unit's global lock for global memory, and the
/// program's lock for program memory unless the caller is that program's
/// own task thread. Failures never throw: lookups answer null and copies 0,
/// with a record on the logger "kivo.vm.SymbolManager".
class KIVO_VM_API SymbolManager {
public:
  SymbolManager();
  ~SymbolManager();
  SymbolManager(const SymbolManager&) = delete;
  SymbolManager& operator=(const SymbolManager&) = delete;

  /// Detaches, then lists the unit's globals as ".name", its persistent
  /// globals the same way and each program's instance variables as
  /// "Program.name" with the program's position as memory section and
  /// linear offsets rounded up to the unit's alignment. The names and
  /// offsets are written into the variables themselves and stay after
  /// dettach(); a variable that already carries its prefix keeps its name,
  /// so attaching the same unit again gives the same names.
  void attach(Unit& unit, const std::vector<ProgramInfo*>& programs);
  /// A null unit leaves the manager detached.
  void attach(Unit* unit, const std::vector<ProgramInfo*>& programs);
  /// Deletes every symbol handed out, empties the lists and the lookup cache.
  void dettach();

  /// Number of top-level variables.
  std::uint64_t variableCount() const;
  /// Top-level variable i; i must be below variableCount().
  Variable* at(std::uint64_t i) const;

  /// The symbol of top-level variable 0, or null if there is none (the same
  /// object on every call).
  const Symbol* first();
  /// The symbol for a variable path, or null (logged at level 300; a
  /// malformed path also at 200). A miss leaves the symbol tree and the
  /// lookup cache as they were.
  const Symbol* find(const std::string& path);

  /// Copies the symbol's bytes (at the extra offset beyond it) into buffer.
  /// Returns the symbol's size, or 0 and copies nothing if the section,
  /// offset or buffer does not fit (logged at level 200). With lock, holds
  /// the unit's global lock for global memory, or the program's lock unless
  /// the calling thread is the program's task; each lock only for the copy.
  std::uint64_t read(const Symbol& symbol, unsigned char* buffer, std::uint64_t bufferSize,
                     bool lock, unsigned extraOffset) const;
  /// Copies the symbol's size in bytes from data into the application's
  /// memory; the same results and rules as read.
  std::uint64_t write(const Symbol& symbol, const unsigned char* data, std::uint64_t dataSize,
                      bool lock, unsigned extraOffset) const;

private:
  friend struct SymbolManagerTestAccess;

  /// The instance variable of program section whose bytes (with the padding
  /// after them) hold the linear offset, or null.
  Variable* getPrgVarByOffset(unsigned section, unsigned offset) const;
  static std::vector<std::string> parsePath(const std::string& path);
  static std::vector<std::string> parseArrayPath(const std::string& part);
  static std::vector<std::string> parseArrayItem(const std::string& indexList);

  SymbolManagerImpl* impl_;
};

}  // namespace kivo::vm
