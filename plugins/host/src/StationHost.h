#pragma once

#include <string>

namespace zun::core {

class Message;
class SynchSourcePS;

/// The host runtime as its stations see it.
class StationHost {
public:
  virtual std::string replaceProperties(const std::string& text) const = 0;
  /// Any thread.
  virtual bool post(const Message& message) = 0;
  /// Fills and delivers one block per source of the station's output ports.
  virtual void runSourceEvent(SynchSourcePS& station) = 0;

protected:
  ~StationHost() = default;
};

}  // namespace zun::core
