#pragma once

#include <kivo/vm/Api.h>

#include <Pt/BasicEvent.h>

#include <string>

namespace kivo::vm {

/// A message of compiled code (or a tracepoint text, level 500), committed
/// to the hosting application's event loop and delivered on the loop's
/// thread. A plain value: copies are independent.
class KIVO_VM_API MessageEvent : public Pt::BasicEvent<MessageEvent> {
public:
  MessageEvent(int level, std::string message);
  MessageEvent(const MessageEvent& other);
  MessageEvent(MessageEvent&& other) noexcept;
  MessageEvent& operator=(const MessageEvent& other);
  MessageEvent& operator=(MessageEvent&& other) noexcept;
  ~MessageEvent() override;

  int level() const { return level_; }
  const std::string& message() const { return message_; }

private:
  int level_;
  std::string message_;
};

}  // namespace kivo::vm
