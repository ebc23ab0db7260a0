#pragma once

#include <zun/core/Host.h>
#include <zun/core/Message.h>

#include <string>
#include <vector>

namespace zun::test {

/// The settings of a host signal: name, data type, sample rate in Hz and
/// physical range (none when both ends are equal).
inline zun::core::SignalSettings settings(const std::string& name, unsigned type, double rate = 10,
                                          double min = 0, double max = 0) {
  zun::core::SignalSettings s;
  s.name = name;
  s.dataType = type;
  s.sampleRate = rate;
  s.physMin = min;
  s.physMax = max;
  return s;
}

/// The texts of every message the host has recorded, oldest first.
inline std::vector<std::string> texts(const zun::core::Host& host) {
  std::vector<std::string> out;
  for (const auto& message : host.messages()) out.push_back(message.text());
  return out;
}

}  // namespace zun::test
