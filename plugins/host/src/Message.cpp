#include <zun/core/Message.h>

namespace zun::core {

std::string Message::toString() const {
  const char* kind = type_ == kError ? "error" : type_ == kWarning ? "warning" : type_ == kInfo ? "info" : nullptr;
  std::string out = time_.toIsoString() + ' ';
  out += kind ? kind : "type " + std::to_string(type_);
  out += ": ";
  out += text_;
  return out;
}

}  // namespace zun::core
