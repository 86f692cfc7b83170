#include "core/numerics.hpp"

#include <cmath>

namespace lunor::numerics {
namespace {

template <bool Square>
void plain(std::span<const double> xs, std::vector<double>& out) {
  out.reserve(out.size() + xs.size() + 1);
  double s = 0.0;
  out.push_back(0.0);
  for (double x : xs) {
    s = s + (Square ? x * x : x);
    out.push_back(s);
  }
}

template <bool Square>
void compensated(std::span<const double> xs, std::vector<double>& out) {
  out.reserve(out.size() + xs.size() + 1);
  double s = 0.0;
  double c = 0.0;
  out.push_back(0.0);
  for (double x : xs) {
    neumaier_add(s, c, Square ? x * x : x);
    out.push_back(s + c);
  }
}

template <bool Square>
void append_sums(std::span<const double> xs, bool compensate, std::vector<double>& out) {
  if (compensate) {
    compensated<Square>(xs, out);
  } else {
    plain<Square>(xs, out);
  }
}

template <bool Square>
std::vector<double> sums(std::span<const double> xs, bool compensate) {
  std::vector<double> out;
  append_sums<Square>(xs, compensate, out);
  return out;
}

}  // namespace

std::vector<double> prefix_sums(std::span<const double> xs) { return sums<false>(xs, false); }
std::vector<double> prefix_sums_kahan(std::span<const double> xs) { return sums<false>(xs, true); }
std::vector<double> prefix_sum_squares(std::span<const double> xs) { return sums<true>(xs, false); }
std::vector<double> prefix_sum_squares_kahan(std::span<const double> xs) { return sums<true>(xs, true); }
void append_prefix_sums(std::span<const double> xs, bool compensated, std::vector<double>& out) {
  append_sums<false>(xs, compensated, out);
}
void append_prefix_sum_squares(std::span<const double> xs, bool compensated, std::vector<double>& out) {
  append_sums<true>(xs, compensated, out);
}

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
