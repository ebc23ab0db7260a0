#pragma once

// An independent route to the discrete filter that TransferFunc must equal:
// expand N(s) / D(s) with s -> (1 - q) / T, q = z^-1, by plain polynomial
// arithmetic into direct-form coefficients, then run the difference equation.

#include <array>
#include <cstddef>
#include <vector>

namespace kivo::trans::testing {

using Polynomial = std::vector<double>;  // ascending powers of q

inline Polynomial multiply(const Polynomial& a, const Polynomial& b) {
  Polynomial product(a.size() + b.size() - 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) product[i + j] += a[i] * b[j];
  return product;
}

/// sum of c[i] * ((1 - q) / T)^i as a polynomial in q.
inline Polynomial substitute(const std::vector<double>& c, double period) {
  Polynomial result(c.size(), 0.0);
  Polynomial power{1.0};  // ((1 - q) / T)^i
  const Polynomial step{1.0 / period, -1.0 / period};
  for (std::size_t i = 0; i < c.size(); ++i) {
    for (std::size_t k = 0; k < power.size(); ++k) result[k] += c[i] * power[k];
    power = multiply(power, step);
  }
  return result;
}

/// y[k] = sum b[j] x[k-j] - sum_{j>=1} a[j] y[k-j], with a[0] == 1.
struct DirectForm {
  Polynomial b;
  Polynomial a;
};

inline DirectForm backwardDifference(const std::vector<double>& num, const std::vector<double>& den, double rate) {
  const double period = 1.0 / rate;
  DirectForm form{substitute(num, period), substitute(den, period)};
  const double a0 = form.a[0];
  for (double& v : form.b) v /= a0;
  for (double& v : form.a) v /= a0;
  return form;
}

/// Runs a direct form from rest; history is kept in plain vectors.
class DirectFormFilter {
public:
  explicit DirectFormFilter(DirectForm form)
      : form_(std::move(form)), x_(form_.b.size(), 0.0), y_(form_.a.size(), 0.0) {}

  double step(double x) {
    for (std::size_t j = x_.size() - 1; j > 0; --j) x_[j] = x_[j - 1];
    x_[0] = x;
    double y = 0.0;
    for (std::size_t j = 0; j < x_.size(); ++j) y += form_.b[j] * x_[j];
    for (std::size_t j = 1; j < y_.size(); ++j) y -= form_.a[j] * y_[j - 1];  // y_[j - 1] is y[k-j]
    for (std::size_t j = y_.size() - 1; j > 0; --j) y_[j] = y_[j - 1];
    y_[0] = y;
    return y;
  }

private:
  DirectForm form_;
  std::vector<double> x_;  // x[k], x[k-1], ...
  std::vector<double> y_;  // y[k-1], y[k-2], ... (one spare slot)
};

/// The same difference equation with its sizes fixed at compile time: the
/// tight loop a hand-written IIR filter would be.
template <std::size_t NB, std::size_t NA>
class FixedDirectForm {
public:
  explicit FixedDirectForm(const DirectForm& form) {
    for (std::size_t j = 0; j < NB; ++j) b_[j] = j < form.b.size() ? form.b[j] : 0.0;
    for (std::size_t j = 0; j < NA; ++j) a_[j] = j < form.a.size() ? form.a[j] : 0.0;
  }

  double step(double x) {
    double y = b_[0] * x;
    for (std::size_t j = 1; j < NB; ++j) y += b_[j] * x_[j - 1];
    for (std::size_t j = 1; j < NA; ++j) y -= a_[j] * y_[j - 1];
    for (std::size_t j = NB - 1; j > 1; --j) x_[j - 1] = x_[j - 2];
    if constexpr (NB > 1) x_[0] = x;
    for (std::size_t j = NA - 1; j > 1; --j) y_[j - 1] = y_[j - 2];
    if constexpr (NA > 1) y_[0] = y;
    return y;
  }

private:
  std::array<double, NB> b_{};
  std::array<double, NA> a_{};
  std::array<double, NB> x_{};  // x[k-1], x[k-2], ... (one spare slot)
  std::array<double, NA> y_{};  // y[k-1], y[k-2], ...
};

}  // namespace kivo::trans::testing
