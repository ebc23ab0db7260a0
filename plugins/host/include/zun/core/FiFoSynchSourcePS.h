#pragma once

#include <zun/core/SynchSourcePS.h>

#include <cstddef>
#include <memory>

namespace zun::core {

/// A source whose values are queued one by one with putValue (from any
/// thread) and handed out at the next source event: a sample is complete
/// when every signal of its source has a queued value. The queues are set
/// up by the base onInitInstance; each holds at most kMaxQueued values.
class ZUN_CORE_API FiFoSynchSourcePS : public SynchSourcePS {
public:
  static constexpr std::size_t kMaxQueued = 65536;

  FiFoSynchSourcePS();
  ~FiFoSynchSourcePS() override;

  void onInitInstance() override;
  void onSourceEvent(unsigned& count, unsigned flags, unsigned sourceIndex, unsigned portIndex,
                     unsigned char* data) override;
  /// Moves up to count complete samples out of the queues into data and
  /// sets count to the number moved.
  virtual void onReadData(unsigned& count, unsigned sourceIndex, unsigned portIndex, unsigned char* data);

  /// Queues signal->valueSize() bytes for one of this station's output
  /// signals. False when signal is none of them, or its queue is full (the
  /// value is dropped and the host reports an overload).
  bool putValue(Signal* signal, unsigned flags, const void* bytes);
  /// Values queued for signal and not yet read.
  std::size_t pendingValues(const Signal* signal) const;
  /// True once since the last call if a value was dropped.
  bool takeOverflow();

private:
  struct Queues;
  std::unique_ptr<Queues> queues_;
};

}  // namespace zun::core
