#pragma once

#include <zun/core/Api.h>

#include <cstddef>
#include <vector>

namespace zun::core {

class Signal;

/// A station's input or output port: its signals, grouped into sources. A
/// source is one stream of sample blocks; a sample holds one value of every
/// signal of the source's producer, packed in the producer's order. An
/// output port's sources are its own signals grouped by sample rate; an
/// input port has one source per upstream source it takes signals from, and
/// may take only some of that source's signals. The host builds ports before
/// onInitInstance; afterwards they are read-only.
class ZUN_CORE_API Port {
public:
  Port() = default;

  /// The port's signals in port order.
  const std::vector<Signal*>& signals() const { return signals_; }
  /// One list per source: the port's signals of that source, in port order.
  const std::vector<std::vector<Signal*>>& sources() const { return sources_; }
  /// Bytes of one sample of the source.
  std::size_t sourceDataSize(std::size_t source) const { return layouts_.at(source).sampleSize; }
  /// The source that port signal i belongs to.
  std::size_t sourceOfSignal(std::size_t i) const { return placement_.at(i).source; }
  /// The index in its source's sample of port signal i.
  std::size_t signalIndexInSource(std::size_t i) const { return placement_.at(i).indexInSource; }
  /// Byte offset in a sample of the source of the value at that index.
  std::size_t signalOffsetInSource(std::size_t source, std::size_t index) const {
    return layouts_.at(source).offsets.at(index);
  }
  /// The port's signal with that id, or null.
  Signal* getSignalByID(unsigned id) const;

  /// Host only: appends signal taken from index indexInSource of a source
  /// whose sample has these offsets and size; returns the source index.
  /// Sources are told apart by key.
  std::size_t addSignal(Signal* signal, const void* sourceKey, const std::vector<std::size_t>& offsets,
                 std::size_t sampleSize, std::size_t indexInSource);

private:
  struct Layout {
    const void* key;
    std::vector<std::size_t> offsets;
    std::size_t sampleSize;
  };
  struct Placement {
    std::size_t source;
    std::size_t indexInSource;
  };
  std::vector<Signal*> signals_;
  std::vector<std::vector<Signal*>> sources_;
  std::vector<Layout> layouts_;
  std::vector<Placement> placement_;
};

}  // namespace zun::core
