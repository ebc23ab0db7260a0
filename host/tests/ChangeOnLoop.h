#pragma once

#include <kivo/host/Controller.h>

#include <Pt/System/MainLoop.h>

#include <chrono>
#include <exception>
#include <future>
#include <string>

namespace kivo::host::test {

/// Changes the running application to image from the controller's loop, as
/// a watched file does, and waits for it; "" or why it was refused. Not on
/// the loop's own thread.
inline std::string changeOnLoop(Controller& host, const std::string& image) {
  std::promise<std::string> outcome;
  host.loop().post([&] {
    std::string what;
    try {
      ApplicationChange change;
      change.image = image;
      host.changeApplication(change);
    } catch (const std::exception& e) {
      what = e.what();
    }
    outcome.set_value(what);
  });
  return outcome.get_future().get();
}

}  // namespace kivo::host::test
