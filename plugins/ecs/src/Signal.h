#pragma once

#include <zun/core/Signal.h>

#include <cstdint>

namespace zun::kivo::ecs {

/// A host signal fed from the slave's input process data.
class Signal : public zun::core::Signal {
public:
  explicit Signal(unsigned id) : zun::core::Signal(id) {}
  ~Signal() override;

  /// Where the input station placed it; set at its initialisation.
  std::uint32_t bitOffset() const { return bitOffset_; }
  void setBitOffset(std::uint32_t offset) { bitOffset_ = offset; }

private:
  std::uint32_t bitOffset_ = 0;
};

}  // namespace zun::kivo::ecs
