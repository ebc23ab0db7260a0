#pragma once

#include <kivo/host/Api.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Pt::System {
class Timer;
}
namespace kivo::vm {
class Context;
class Symbol;
}  // namespace kivo::vm

namespace kivo::host {

/// The text of a variable's value: integers (and bit strings and
/// enumerations) in decimal, BOOL as TRUE or FALSE, REAL and LREAL in the
/// runtime's fixed-point form, anything else (a whole structure or array,
/// strings, times) as its bytes in hex, lowest address first. dataType is
/// the symbol's type code and size its size; a size that does not fit the
/// type (a whole array of INT) is shown as bytes.
KIVO_HOST_API std::string formatValue(vm::Context& context, int dataType, const unsigned char* bytes, std::size_t size);

/// Prints "PATH = VALUE" for each watched path, in the given order, every
/// interval and once more after the programs have stopped. Every path is
/// resolved when the service starts: an unknown one stops the start-up
/// with an error naming it. Values are read under the locks of their
/// memory.
class KIVO_HOST_API WatchService final : public Service {
public:
  WatchService(std::vector<std::string> paths, std::chrono::nanoseconds interval);
  ~WatchService() override;

  void start(Controller& controller) override;
  void stopping(Controller& controller) override;
  void stop(Controller& controller) override;

  /// Prints every watch once; on the main thread.
  void print(Controller& controller);

private:
  /// busy marks the programs whose cycle lock a read of this printout
  /// waited for in vain.
  std::string read(Controller& controller, vm::Context& context, const vm::Symbol& symbol, std::vector<bool>& busy);

  std::vector<std::string> paths_;
  std::chrono::nanoseconds interval_;
  struct Watch {
    std::string path;
    const vm::Symbol* symbol;
  };
  std::vector<Watch> watches_;
  std::vector<unsigned char> buffer_;
  std::unique_ptr<Pt::System::Timer> timer_;
};

/// --watch PATH (repeatable) and --watch-interval TIME.
KIVO_HOST_API ServiceType watchServiceType();

}  // namespace kivo::host
