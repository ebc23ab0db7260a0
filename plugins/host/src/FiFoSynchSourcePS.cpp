#include <zun/core/FiFoSynchSourcePS.h>

#include <zun/core/Signal.h>

#include <Pt/System/Mutex.h>
#include <Pt/ThreadSafety.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace zun::core {

namespace {

// Values of one signal in arrival order. Grows by doubling up to the limit,
// so a steady flow allocates nothing once warmed up.
class ValueQueue {
public:
  explicit ValueQueue(std::size_t valueSize) : valueSize_(valueSize) {}

  std::size_t size() const { return count_; }

  bool push(const void* bytes) {
    if (count_ == FiFoSynchSourcePS::kMaxQueued) return false;
    if (count_ == capacity()) grow();
    std::memcpy(slot((head_ + count_) % capacity()), bytes, valueSize_);
    ++count_;
    return true;
  }

  void pop(void* out) {
    std::memcpy(out, slot(head_), valueSize_);
    head_ = (head_ + 1) % capacity();
    --count_;
  }

private:
  std::size_t capacity() const { return valueSize_ ? storage_.size() / valueSize_ : 0; }
  unsigned char* slot(std::size_t i) { return storage_.data() + i * valueSize_; }

  void grow() {
    const std::size_t newCapacity = std::max<std::size_t>(64, 2 * capacity());
    std::vector<unsigned char> bigger(std::max<std::size_t>(valueSize_, 1) * newCapacity);
    for (std::size_t i = 0; i < count_; ++i)
      std::memcpy(bigger.data() + i * valueSize_, slot((head_ + i) % capacity()), valueSize_);
    storage_.swap(bigger);
    head_ = 0;
  }

  std::size_t valueSize_;
  std::vector<unsigned char> storage_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

struct FiFoSynchSourcePS::Queues {
  mutable Pt::System::Mutex mutex;
  std::unordered_map<const Signal*, ValueQueue> bySignal KIVO_GUARDED_BY(mutex);
  bool overflow KIVO_GUARDED_BY(mutex) = false;
};

FiFoSynchSourcePS::FiFoSynchSourcePS() : queues_(std::make_unique<Queues>()) {}
FiFoSynchSourcePS::~FiFoSynchSourcePS() = default;

void FiFoSynchSourcePS::onInitInstance() {
  SynchSourcePS::onInitInstance();
  Pt::System::MutexLock lock(queues_->mutex);
  queues_->bySignal.clear();
  for (const Port& port : outputPorts())
    for (Signal* signal : port.signals()) queues_->bySignal.try_emplace(signal, signal->valueSize());
}

void FiFoSynchSourcePS::onSourceEvent(unsigned& count, unsigned, unsigned sourceIndex, unsigned portIndex,
                                      unsigned char* data) {
  onReadData(count, sourceIndex, portIndex, data);
}

void FiFoSynchSourcePS::onReadData(unsigned& count, unsigned sourceIndex, unsigned portIndex, unsigned char* data) {
  const Port& port = outputPorts().at(portIndex);
  const std::vector<Signal*>& signals = port.sources().at(sourceIndex);
  const std::size_t size = port.sourceDataSize(sourceIndex);
  Pt::System::MutexLock lock(queues_->mutex);
  std::vector<ValueQueue*> queues;
  queues.reserve(signals.size());
  std::size_t complete = count;
  for (const Signal* signal : signals) {
    auto found = queues_->bySignal.find(signal);
    if (found == queues_->bySignal.end()) {
      count = 0;
      return;
    }
    queues.push_back(&found->second);
    complete = std::min(complete, found->second.size());
  }
  for (std::size_t k = 0; k < complete; ++k)
    for (std::size_t j = 0; j < queues.size(); ++j)
      queues[j]->pop(data + k * size + port.signalOffsetInSource(sourceIndex, j));
  count = static_cast<unsigned>(complete);
}

bool FiFoSynchSourcePS::putValue(Signal* signal, unsigned, const void* bytes) {
  Pt::System::MutexLock lock(queues_->mutex);
  auto found = queues_->bySignal.find(signal);
  if (found == queues_->bySignal.end()) return false;
  if (found->second.push(bytes)) return true;
  queues_->overflow = true;
  return false;
}

std::size_t FiFoSynchSourcePS::pendingValues(const Signal* signal) const {
  Pt::System::MutexLock lock(queues_->mutex);
  auto found = queues_->bySignal.find(signal);
  return found == queues_->bySignal.end() ? 0 : found->second.size();
}

bool FiFoSynchSourcePS::takeOverflow() {
  Pt::System::MutexLock lock(queues_->mutex);
  return std::exchange(queues_->overflow, false);
}

}  // namespace zun::core
