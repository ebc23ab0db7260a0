#include <kivo/trans/TransferFunc.h>

#include <stdexcept>

namespace kivo::trans {

TransferFunc::TransferFunc(const double* num, std::size_t numCount, const double* den, std::size_t denCount)
    : denominator_(den, den + denCount), numerator_(num, num + numCount) {
  prepare();
}

TransferFunc::~TransferFunc() = default;

void TransferFunc::init(const double* num, std::size_t numCount, const double* den, std::size_t denCount) {
  // Build both lists before touching the object so a failed allocation leaves it as it was.
  std::vector<double> numerator(num, num + numCount);
  std::vector<double> denominator(den, den + denCount);
  numerator_.swap(numerator);
  denominator_.swap(denominator);
  prepare();
}

void TransferFunc::restart(double rate) {
  if (denominator_.size() > 4) throw std::logic_error("only  maximum third order transfer funtions supported");
  // Resize copies first: the empty-denominator length error and any
  // allocation failure must leave the object untouched.
  std::vector<double> outputHistory = outputHistory_;
  outputHistory.resize(denominator_.size() - 1);
  std::vector<double> inputHistory = inputHistory_;
  inputHistory.resize(numerator_.size());
  outputHistory_.swap(outputHistory);
  inputHistory_.swap(inputHistory);
  t_ = 1.0 / rate;
  t2_ = t_ * t_;
  t3_ = t2_ * t_;
  prepare();
}

void TransferFunc::prepare() {
  // Histories that do not fit the coefficients (no restart after init) would
  // be indexed out of bounds; such an object yields 0 like an unsupported
  // order does.
  const bool fits = !numerator_.empty() && inputHistory_.size() == numerator_.size() &&
                    outputHistory_.size() + 1 == denominator_.size();
  stage_ = fits && denominator_.size() <= 4 ? static_cast<Stage>(denominator_.size()) : Stage::none;
  inverseT_ = 1.0 / t_;
  const double* d = denominator_.data();
  double divisor = 1.0;
  double share[4] = {0.0, 0.0, 0.0, 0.0};  // of u, y1, y2, y3 before the division
  switch (denominator_.size()) {
    case 1:
      divisor = d[0];
      share[0] = 1.0;
      break;
    case 2:
      divisor = t_ * d[0] + d[1];
      share[0] = t_;
      share[1] = d[1];
      break;
    case 3:
      divisor = t2_ * d[0] + t_ * d[1] + d[2];
      share[0] = t2_;
      share[1] = t_ * d[1] + 2.0 * d[2];
      share[2] = -d[2];
      break;
    case 4:
      divisor = t3_ * d[0] + t2_ * d[1] + t_ * d[2] + d[3];
      share[0] = t3_;
      share[1] = t2_ * d[1] + 2.0 * t_ * d[2] + 3.0 * d[3];
      share[2] = -(t_ * d[2] + 3.0 * d[3]);
      share[3] = d[3];
      break;
    default:
      break;
  }
  gain_ = share[0] / divisor;
  for (int i = 0; i < 3; ++i) feedback_[i] = share[i + 1] / divisor;
}

inline double TransferFunc::calculateU(double x) {
  // Stage i is the backward difference of stage i - 1, so stage i is the
  // i-th derivative of the input under s -> (1 - z^-1) / T.
  const std::size_t m = numerator_.size();
  const double* n = numerator_.data();
  double* previous = inputHistory_.data();
  double r = x;
  double u = n[0] * r;
  for (std::size_t i = 1; i < m; ++i) {
    const double next = (r - previous[i - 1]) * inverseT_;
    previous[i - 1] = r;
    r = next;
    u += n[i] * r;
  }
  previous[m - 1] = r;
  return u;
}

inline double TransferFunc::nullOrder(double u) { return gain_ * u; }

inline double TransferFunc::firstOrder(double u) {
  double* h = outputHistory_.data();
  const double y = gain_ * u + feedback_[0] * h[0];
  h[0] = y;
  return y;
}

inline double TransferFunc::secondOrder(double u) {
  double* h = outputHistory_.data();
  const double y = gain_ * u + feedback_[0] * h[0] + feedback_[1] * h[1];
  h[1] = h[0];
  h[0] = y;
  return y;
}

inline double TransferFunc::thirdOrder(double u) {
  double* h = outputHistory_.data();
  const double y = gain_ * u + feedback_[0] * h[0] + feedback_[1] * h[1] + feedback_[2] * h[2];
  h[2] = h[1];
  h[1] = h[0];
  h[0] = y;
  return y;
}

double TransferFunc::y(double x) {
  switch (stage_) {
    case Stage::nullOrder: return nullOrder(calculateU(x));
    case Stage::firstOrder: return firstOrder(calculateU(x));
    case Stage::secondOrder: return secondOrder(calculateU(x));
    case Stage::thirdOrder: return thirdOrder(calculateU(x));
    case Stage::none: break;
  }
  return 0.0;
}

}  // namespace kivo::trans
