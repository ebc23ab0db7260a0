#pragma once

#include <kivo/trans/Api.h>

#include <cstddef>
#include <vector>

namespace kivo::trans {

/// Evaluates a continuous transfer function G(s) = N(s) / D(s) on a sampled
/// signal with the backward-difference discretisation s -> (1 - z^-1) / T:
/// one input sample in, one output sample out per call. Coefficients are in
/// ascending powers of s; the denominator may have 1 to 4 of them, the
/// numerator any number. A plain value: copies carry coefficients, histories
/// and the sampling period. One thread at a time per object.
///
/// Calling order: set coefficients (constructor or init), restart with the
/// sampling rate, then y once per sample; restart again after every init.
class KIVO_TRANS_API TransferFunc {
public:
  TransferFunc() = default;
  TransferFunc(const double* num, std::size_t numCount, const double* den, std::size_t denCount);
  virtual ~TransferFunc();

  TransferFunc(const TransferFunc&) = default;
  TransferFunc& operator=(const TransferFunc&) = default;
  TransferFunc(TransferFunc&&) = default;
  TransferFunc& operator=(TransferFunc&&) = default;

  /// Replaces both coefficient lists; the histories are kept as they are.
  void init(const double* num, std::size_t numCount, const double* den, std::size_t denCount);

  /// Sets the sampling period to 1 / rate and sizes the histories; entries
  /// that exist keep their values, new ones start at 0. Throws
  /// std::logic_error for more than 4 denominator coefficients and
  /// std::length_error for none, changing nothing in either case.
  void restart(double rate);

  /// Feeds one input sample and returns the output sample; 0 when the object
  /// was not restarted after its coefficients changed or has no numerator.
  double y(double x);
  double operator()(double x) { return y(x); }

private:
  double calculateU(double x);
  double nullOrder(double u);
  double firstOrder(double u);
  double secondOrder(double u);
  double thirdOrder(double u);
  /// Folds T and the denominator into the per-sample factors below.
  void prepare();

  std::vector<double> denominator_;
  std::vector<double> numerator_;
  std::vector<double> inputHistory_;   // r0, r1, ... of the previous call
  std::vector<double> outputHistory_;  // y1, y2, y3: most recent first
  double t_ = 0.0;
  double t2_ = 0.0;
  double t3_ = 0.0;
  // Derived from T and the coefficients by prepare(), so that a sample costs
  // multiplications only: 1 / T, the share of u in y and the shares of y1..y3.
  enum class Stage { none, nullOrder, firstOrder, secondOrder, thirdOrder };
  Stage stage_ = Stage::none;  // the denominator stage y runs
  double inverseT_ = 0.0;
  double gain_ = 0.0;
  double feedback_[3] = {0.0, 0.0, 0.0};
};

}  // namespace kivo::trans
