#include <kivo/vm/MessageEvent.h>

#include <utility>

namespace kivo::vm {

MessageEvent::MessageEvent(int level, std::string message) : level_(level), message_(std::move(message)) {}
MessageEvent::MessageEvent(const MessageEvent& other) = default;
MessageEvent::MessageEvent(MessageEvent&& other) noexcept = default;
MessageEvent& MessageEvent::operator=(const MessageEvent& other) = default;
MessageEvent& MessageEvent::operator=(MessageEvent&& other) noexcept = default;
MessageEvent::~MessageEvent() = default;

}  // namespace kivo::vm
