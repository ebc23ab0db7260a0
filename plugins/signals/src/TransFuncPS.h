#pragma once

#include <zun/core/FiFoSynchSourcePS.h>

#include <cstdint>
#include <map>
#include <vector>

namespace zun::kivo {

class TransFuncSignal;

/// Filters host signals: every sample of an input signal that the host
/// delivers gives one value for each TransFuncSignal of output port 0 that
/// names it, queued sample by sample (every driven output for the first
/// sample, then for the second, ...). No thread and no lock of its own; the
/// update path allocates nothing.
class TransFuncPS : public zun::core::FiFoSynchSourcePS {
public:
  TransFuncPS();
  ~TransFuncPS() override;

  void onInitInstance() override;
  void onUpdateDataValue(unsigned count, unsigned sourceIndex, zun::core::Port* port,
                         const unsigned char* data) override;
  /// Gives every transfer function its coefficients and its signal's sample
  /// rate. A denominator of more than four coefficients throws
  /// std::logic_error before the base start.
  void onStart() override;

private:
  // Output signals by the id of the input signal that drives them.
  std::map<std::uint32_t, std::vector<TransFuncSignal*>> inputMap_;
};

}  // namespace zun::kivo
