#pragma once

#include <kivo/vm/Api.h>
#include <kivo/vm/Context.h>

#include <array>
#include <cstdint>
#include <string>

namespace kivo::vm {

class Callable;
class SymbolManager;
class Unit;

/// The context that serves the runtime services compiled code calls:
/// messages to the hosting application, current function and static
/// sections, symbols of other libraries, and symbolic variable access
/// through the symbol manager. It owns neither the unit nor the manager.
/// Its operations run on the thread that executes the program; the
/// process-wide library registry behind resolveSymbol is shared by every
/// context and serialised internally; it knows which contexts bound each
/// library. The line hook is left to the derived
/// DebuggerContext.
class KIVO_VM_API VMContext : public Context {
public:
  VMContext(unsigned char* stack, std::uint64_t stackSize);
  ~VMContext() override;

  /// Level 0 posts nothing; otherwise a MessageEvent goes to the
  /// application's event loop.
  void message(int level, const std::string& text) override;
  /// Sets current function and static section (size as given by the
  /// caller); throws std::runtime_error "getStaticSection: function not
  /// found" and changes nothing for a name that is not a callable.
  void enterFunction(const std::string& name, unsigned staticSectionSize) override;
  void enterCall(const std::string& name, int number) override;
  void leaveCall() override;
  /// The callable's static section, null for an action or a POU without
  /// one; std::runtime_error "getStaticSection: function not found".
  unsigned char* getStaticSection(const char* name) override;
  /// The symbol's address in the library at that path, which is loaded on
  /// first use and stays loaded. Binds the library for this context's
  /// machine (also when another machine resolved the symbol before): its
  /// "KivoRuntime_cleanup" runs when the last machine that bound it ends
  /// (VirtualMachine::end()), and is armed again by a later bind. A context
  /// destroyed without its machine's end binds nothing any more.
  /// std::runtime_error "symbol not found" for a missing symbol; the library
  /// layer's exception when it cannot load.
  void* resolveSymbol(const std::string& library, const std::string& symbol) override;
  /// Null without a symbol manager.
  const Symbol* firstSymbol() override;
  const Symbol* findSymbol(const std::string& path) override;
  /// The manager's copy under the program's lock; 0 without a manager, for
  /// a null symbol or size 0.
  std::uint64_t writeSymbol(const Symbol* symbol, const unsigned char* data, unsigned size,
                            unsigned extraOffset) override;
  std::uint64_t readSymbol(const Symbol* symbol, unsigned char* buffer, unsigned size,
                           unsigned extraOffset) override;

  Unit* unit() const { return unit_; }
  /// Also forgets the callables looked up by name so far.
  void setUnit(Unit* unit);
  SymbolManager* symbolManager() const { return symbolManager_; }
  void setSymbolManager(SymbolManager* manager) { symbolManager_ = manager; }
  /// Makes section (size bytes, not owned) the current static section.
  void setStaticSection(unsigned char* section, unsigned size) { updateStaticData(section, size); }

private:
  // The callable of that name; std::runtime_error "getStaticSection:
  // function not found".
  Callable& callable(const char* name);
  [[gnu::noinline]] Callable& lookUp(const char* name, std::size_t slot);

  // Compiled code enters the same few POUs again and again, passing the
  // same texts: the callables found so far, by the address of the name's
  // characters (checked against a copy of the name, so a new text at an old
  // address is looked up again). Emptied when the unit changes.
  struct CachedCallable {
    const char* key = nullptr;
    std::string name;
    Callable* callable = nullptr;
  };
  std::array<CachedCallable, 32> callables_{};

  Unit* unit_ = nullptr;                    // not owned
  SymbolManager* symbolManager_ = nullptr;  // not owned
};

}  // namespace kivo::vm
