#pragma once

#include <kivo/host/Api.h>
#include <kivo/host/Service.h>
#include <kivo/host/ServiceType.h>
#include <kivo/vm/ValueLayout.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Pt::System {
class Timer;
}
namespace kivo::vm {
class Symbol;
}  // namespace kivo::vm

namespace kivo::host {

/// Prints "PATH = VALUE" for each watched path, the value as an IEC
/// literal (vm::ValueText), in the given order, every interval and once
/// more after the programs have stopped, unless no cycle ran since the last
/// printout (which then was the final sample already). In table form, a
/// header line of the paths and then one line of values per printout. Every path is
/// resolved when the service starts: an unknown one stops the start-up
/// with an error naming it. Values are read under the locks of their
/// memory.
class KIVO_HOST_API WatchService final : public Service {
public:
  enum class Format { Lines, Table };
  WatchService(std::vector<std::string> paths, std::chrono::nanoseconds interval, Format format = Format::Lines);
  ~WatchService() override;

  void start(Controller& controller) override;
  void stopping(Controller& controller) override;
  void stop(Controller& controller) override;
  /// Follows a change of application: every path is resolved again in the
  /// new one; one that is no longer declared is reported and shows
  /// "(not declared)" from then on.
  std::string changeRefusal(Controller& controller) const override;
  void applicationChanging(Controller& controller) override;
  void applicationChanged(Controller& controller) override;

  /// Prints every watch once; on the main thread.
  void print(Controller& controller);

private:
  struct Watch {
    std::string path;
    const vm::Symbol* symbol;  // null while a change runs, or once no longer declared
    vm::ValueLayout layout;    // made when the symbol is found
  };

  /// busy marks the programs whose cycle lock a read of this printout
  /// waited for in vain.
  std::string read(Controller& controller, const Watch& watch, std::vector<bool>& busy);

  std::vector<std::string> paths_;
  std::chrono::nanoseconds interval_;
  Format format_;
  std::vector<std::size_t> widths_;  // table columns
  bool headerPrinted_ = false;
  // The sum of the programs' cycles when the last complete printout began.
  std::uint64_t cyclesAtPrint_ = ~std::uint64_t{0};
  std::vector<Watch> watches_;
  std::vector<unsigned char> buffer_;
  std::unique_ptr<Pt::System::Timer> timer_;
};

/// --watch PATH (repeatable) and --watch-interval TIME.
KIVO_HOST_API ServiceType watchServiceType();

}  // namespace kivo::host
