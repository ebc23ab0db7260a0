#pragma once

#include <zun/core/SynchSourcePS.h>

#include <Pt/System/Mutex.h>
#include <Pt/System/Thread.h>

#include "Driver.h"

#include <atomic>
#include <memory>
#include <string>

namespace zun::kivo {

class KivoSignal;

/// Feeds host signals from PLC variables. A reader thread of its own polls
/// every variable named by the KivoSignals of output port 0 (a pass, then
/// 10 ms pause) and keeps their latest bytes; each source event copies those
/// into every sample of the block. Host calls come from the host's thread;
/// the mutex guards the signals' value buffers between it and the reader.
class InputPS : public zun::core::SynchSourcePS {
public:
  InputPS();
  ~InputPS() override;

  void onInitialize() override;
  void onStart() override;
  void onStop() override;
  void onDeinitialize() override;
  void onSourceEvent(unsigned& count, unsigned flags, unsigned sourceIndex, unsigned portIndex,
                     unsigned char* data) override;

  std::string server() const { return server_; }
  void setServer(const std::string& text) { server_ = text; }
  std::string port() const { return port_; }
  void setPort(const std::string& text) { port_ = text; }

private:
  void readVariables();

  Pt::System::Mutex mutex_;  // guards the value buffers of the signals
  Driver driver_;
  std::unique_ptr<Pt::System::AttachedThread> reader_;
  bool failed_ = false;
  std::atomic<bool> running_{false};  // cleared by onStop or by the reader itself
  std::string server_ = "127.0.0.1";
  std::string port_ = "5050";
};

}  // namespace zun::kivo
