#include "core/numerics.hpp"

#include <cmath>

namespace lunor::numerics {
namespace {

template <bool Square>
std::vector<double> plain(std::span<const double> xs) {
  std::vector<double> out;
  out.reserve(xs.size() + 1);
  double s = 0.0;
  out.push_back(0.0);
  for (double x : xs) {
    s = s + (Square ? x * x : x);
    out.push_back(s);
  }
  return out;
}

template <bool Square>
std::vector<double> compensated(std::span<const double> xs) {
  std::vector<double> out;
  out.reserve(xs.size() + 1);
  double s = 0.0;
  double c = 0.0;
  out.push_back(0.0);
  for (double x : xs) {
    neumaier_add(s, c, Square ? x * x : x);
    out.push_back(s + c);
  }
  return out;
}

}  // namespace

std::vector<double> prefix_sums(std::span<const double> xs) { return plain<false>(xs); }
std::vector<double> prefix_sums_kahan(std::span<const double> xs) { return compensated<false>(xs); }
std::vector<double> prefix_sum_squares(std::span<const double> xs) { return plain<true>(xs); }
std::vector<double> prefix_sum_squares_kahan(std::span<const double> xs) { return compensated<true>(xs); }

double log_add_exp(double a, double b) {
  if (a == INFINITY || b == INFINITY) return INFINITY;
  if (std::isnan(a) || std::isnan(b)) return NAN;
  if (a == -INFINITY) return b;
  if (b == -INFINITY) return a;
  const double m = a > b ? a : b;
  const double l = a > b ? b : a;
  return std::log1p(std::exp(l - m)) + m;
}

}  // namespace lunor::numerics
