#pragma once

#include <zun/core/Message.h>
#include <zun/core/ProcessStation.h>

#include <Pt/System/Clock.h>

#include <optional>
#include <string>

namespace zun::kivo {

/// Sends text to the host as an error message of the station.
inline void report(zun::core::ProcessStation& station, const std::string& text) {
  station.sendMessage(zun::core::Message(text, 0, 2, Pt::System::Clock::getLocalTime()));
}

/// The port number an expanded port text names; none when it does not
/// begin with a number from 0 to 65535.
std::optional<int> portNumber(const std::string& text);

}  // namespace zun::kivo
