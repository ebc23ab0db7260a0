#pragma once

#include <zun/core/ReadWriteProperty.h>
#include <zun/core/Signal.h>

#include <kivo/trans/TransferFunc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zun::kivo {

/// An output signal of the transfer-function station: the filtered values
/// of the host signal "inSignal" names, through the transfer function whose
/// coefficients "numCoeffs" and "denCoeffs" append ("1;0.5;0.25", ascending
/// powers of s). Used from the host's thread only.
class TransFuncSignal : public zun::core::Signal {
public:
  explicit TransFuncSignal(unsigned id);
  ~TransFuncSignal() override;

  std::uint32_t inSignal() const { return inSignal_; }
  void setInSignal(const std::uint32_t& id) { inSignal_ = id; }
  /// Always empty: writing only ever appends.
  std::string coefficientsText() const { return {}; }
  void appendNumerator(const std::string& text);
  void appendDenominator(const std::string& text);

  const std::vector<double>& numerator() const { return numerator_; }
  const std::vector<double>& denominator() const { return denominator_; }
  ::kivo::trans::TransferFunc& transferFunction() { return transferFunction_; }

private:
  ::kivo::trans::TransferFunc transferFunction_;
  // Until the host sets it: 0, no configured signal's id in practice.
  std::uint32_t inSignal_ = 0;
  std::vector<double> denominator_;
  std::vector<double> numerator_;
};

}  // namespace zun::kivo
