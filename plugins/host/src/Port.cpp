#include <zun/core/Port.h>

#include <zun/core/Signal.h>

namespace zun::core {

Signal* Port::getSignalByID(unsigned id) const {
  for (Signal* signal : signals_)
    if (signal->signalID() == id) return signal;
  return nullptr;
}

std::size_t Port::addSignal(Signal* signal, const void* sourceKey, const std::vector<std::size_t>& offsets,
                            std::size_t sampleSize, std::size_t indexInSource) {
  std::size_t source = 0;
  while (source < layouts_.size() && layouts_[source].key != sourceKey) ++source;
  if (source == layouts_.size()) {
    layouts_.push_back({sourceKey, offsets, sampleSize});
    sources_.emplace_back();
  }
  signals_.push_back(signal);
  sources_[source].push_back(signal);
  placement_.push_back({source, indexInSource});
  return source;
}

}  // namespace zun::core
