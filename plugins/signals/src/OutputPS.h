#pragma once

#include <zun/core/ProcessStation.h>

#include <Pt/System/Mutex.h>
#include <Pt/System/Thread.h>

#include "Driver.h"
#include "OutSignal.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zun::kivo {

/// Writes host signal values into PLC variables. Each "signalTypeMap" entry
/// ("id/path") maps a host signal of input port 0 onto a variable; updates
/// convert the newest sample of each mapped signal, and a writer thread of
/// its own writes every mapped variable over and over (a pass, then 10 ms
/// pause) and once more when the station stops. Host calls come from the
/// host's thread; the mutex guards the encoded values between it and the
/// writer.
class OutputPS : public zun::core::ProcessStation {
public:
  OutputPS();
  ~OutputPS() override;

  void onUpdateDataValue(unsigned count, unsigned sourceIndex, zun::core::Port* port,
                         const unsigned char* data) override;
  void onInitialize() override;
  void onStart() override;
  void onStop() override;
  void onDeinitialize() override;
  unsigned psType() const override;

  std::string server() const { return server_; }
  void setServer(const std::string& text) { server_ = text; }
  std::string port() const { return port_; }
  void setPort(const std::string& text) { port_ = text; }
  /// Always empty: the map is only ever added to.
  std::string signalTypeMap() const { return {}; }
  /// Adds one entry: the decimal id up to the first "/", then the variable
  /// path up to the first line feed. A text whose id part holds no number
  /// adds nothing and fails the next onInitialize with a message.
  void setSignalTypeMap(const std::string& text);

  /// The entries by signal id, in the order they were added.
  const std::map<std::uint32_t, std::list<OutSignal>>& signalMap() const { return signalMap_; }

private:
  void writeVariables();
  /// Writes every mapped variable once; false when a write failed.
  bool writePass(std::vector<unsigned char>& bytes);

  Pt::System::Mutex mutex_;  // guards the encoded values of the map's entries
  std::map<std::uint32_t, std::list<OutSignal>> signalMap_;
  std::vector<std::string> unreadableEntries_;  // map texts without a signal id
  std::unique_ptr<Pt::System::AttachedThread> writer_;
  bool failed_ = false;
  std::atomic<bool> running_{false};  // cleared by onStop or by the writer itself
  bool writerFailed_ = false;         // set by the writer; read after joining it
  std::string server_;
  std::string port_;
  Driver driver_;
};

}  // namespace zun::kivo
