#pragma once

#include <zun/core/ProcessStation.h>
#include <zun/timer/TimerListener.h>

#include <atomic>

namespace zun::core {

/// A station that produces sample blocks on the host's source events.
/// Active between its base onStart and onStop; while active, each host tick
/// (onTimer) asks it to fill one block per source of each output port.
class ZUN_CORE_API SynchSourcePS : public ProcessStation, public zun::timer::TimerListener {
public:
  SynchSourcePS();
  ~SynchSourcePS() override;

  bool isSynchronizedPS() const override;
  unsigned psType() const override;
  void onStart() override;
  void onStop() override;

  /// Fills count samples of the output port's source into data, each
  /// outputPorts()[portIndex].sourceDataSize(sourceIndex) bytes, zeroed by
  /// the host; may lower count to the samples it produced. flags is 0.
  virtual void onSourceEvent(unsigned& count, unsigned flags, unsigned sourceIndex, unsigned portIndex,
                             unsigned char* data);

  bool isActive() const override;
  void onTimer() override;
  void onOverload() override;

private:
  std::atomic<bool> active_{false};
};

}  // namespace zun::core
