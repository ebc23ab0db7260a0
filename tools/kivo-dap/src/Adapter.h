#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo::dap {

/// One debug session: the Debug Adapter Protocol requests of an editor,
/// carried out over the debugger connections of a kivo-run (one per
/// program, each a DAP thread) and its remote access. The caller reads the
/// editor's messages and hands them to handle(), and watches the
/// descriptors of watched() and calls readable() when one is; everything
/// runs on that one thread. Messages for the editor go to the send function
/// given, in order.
class Adapter {
public:
  using Send = std::function<void(const nlohmann::json&)>;

  /// runtime: the kivo-run program a launch starts when its arguments name
  /// none.
  Adapter(Send send, std::string runtime);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  /// Carries out one message of the editor; a request is answered before
  /// this returns, with an error response when it fails.
  void handle(const nlohmann::json& message);
  /// The descriptors of the runtime that may have something to read.
  std::vector<int> watched() const;
  /// Reads what arrived on the descriptor and passes it on as events.
  void readable(int fd);
  /// True once the session is over: after disconnect, or when the runtime
  /// was lost (then with an output event saying why and a terminated event).
  bool finished() const;
  /// True once a disconnect request has been answered: the editor is done.
  bool disconnected() const;
  /// True when the session ended because the runtime was lost.
  bool runtimeLost() const;
  /// The editor is gone without a disconnect: ends a launched kivo-run and
  /// leaves an attached one as this session found it.
  void abandon();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::dap
