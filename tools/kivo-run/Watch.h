#pragma once

#include "Host.h"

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

namespace kivo::run {

/// The text of a variable's value: integers (and bit strings and
/// enumerations) in decimal, BOOL as TRUE or FALSE, REAL and LREAL in the
/// runtime's fixed-point form, anything else (a whole structure or array,
/// strings, times) as its bytes in hex, lowest address first. dataType is
/// the symbol's type code and size its size; a size that does not fit the
/// type (a whole array of INT) is shown as bytes.
std::string formatValue(vm::Context& context, int dataType, const unsigned char* bytes, std::size_t size);

/// Prints "PATH = VALUE" for each watched path, in the given order, every
/// interval and once more after the programs have stopped. Every path is
/// resolved when the service starts: an unknown one stops the start-up
/// with an error naming it. Values are read under the locks of their
/// memory.
class WatchService final : public HostService {
public:
  WatchService();
  ~WatchService() override;

  void start(Host& host) override;
  void stopping(Host& host) override;
  void stop(Host& host) override;

  /// Prints every watch once; on the main thread.
  void print(Host& host);

private:
  /// busy marks the programs whose cycle lock a read of this printout
  /// waited for in vain.
  std::string read(Host& host, vm::Context& context, const vm::Symbol& symbol, std::vector<bool>& busy);

  struct Watch {
    std::string path;
    const vm::Symbol* symbol;
  };
  std::vector<Watch> watches_;
  std::vector<unsigned char> buffer_;
  std::unique_ptr<Pt::System::Timer> timer_;
};

}  // namespace kivo::run
