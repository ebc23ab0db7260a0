#pragma once

#include <zun/core/Api.h>

#include <Pt/DateTime.h>

#include <string>

namespace zun::core {

/// A message of a station to the host: text, target, type and time stamp.
/// A plain value.
class ZUN_CORE_API Message {
public:
  static constexpr unsigned kInfo = 0;
  static constexpr unsigned kWarning = 1;
  static constexpr unsigned kError = 2;

  Message() = default;
  Message(std::string text, unsigned target, unsigned type, const Pt::DateTime& time)
      : text_(std::move(text)), target_(target), type_(type), time_(time) {}

  const std::string& text() const { return text_; }
  unsigned target() const { return target_; }
  unsigned type() const { return type_; }
  const Pt::DateTime& time() const { return time_; }

  /// "<local time> <type>: <text>", the form the host prints.
  std::string toString() const;

private:
  std::string text_;
  unsigned target_ = 0;
  unsigned type_ = kInfo;
  Pt::DateTime time_;
};

}  // namespace zun::core
