#pragma once

#include <zun/core/Message.h>
#include <zun/core/ProcessStation.h>

#include <Pt/System/Clock.h>
#include <Pt/System/Thread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace zun::kivo {

/// Sends text to the host as an error message of the station.
inline void report(zun::core::ProcessStation& station, const std::string& text) {
  station.sendMessage(zun::core::Message(text, 0, 2, Pt::System::Clock::getLocalTime()));
}

/// Ends a station's polling thread: clears its running flag, then joins and
/// forgets the thread, if there is one.
inline void stopThread(std::atomic<bool>& running, std::unique_ptr<Pt::System::AttachedThread>& thread) {
  running = false;
  if (thread) {
    thread->join();
    thread.reset();
  }
}

/// The port number an expanded port text names; none when it does not
/// begin with a number from 0 to 65535.
std::optional<int> portNumber(const std::string& text);

class Driver;

/// Expands the server and port texts with the host's properties and opens
/// the driver's connection; on failure tells the host and answers false.
bool connect(zun::core::ProcessStation& station, Driver& driver, const std::string& server, const std::string& port);

}  // namespace zun::kivo
