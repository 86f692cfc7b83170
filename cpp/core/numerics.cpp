/*
 * Builds prefix sums and prefix sums of squares, with or without Neumaier compensation, and also
 * provides log-add-exp of two values. Every prefix-sum entry point reduces to continue_sums. It
 * carries the running sum and correction in a PrefixSumRun, so one series can be extended over
 * several calls. The append and whole-vector forms start a new run after a leading 0.0, so n
 * inputs give n+1 outputs.
 */
#include "core/numerics.hpp"

#include <cmath>

namespace lunor::numerics {
namespace {

template <bool Square, bool Compensated>
void continue_sums(std::span<const double> xs, PrefixSumRun& run, std::vector<double>& out) {
  double s = run.sum;
  double c = run.correction;
  for (double x : xs) {
    if constexpr (Compensated) {
      neumaier_add(s, c, Square ? x * x : x);
      // Pushes s + c, the compensated total, while s and c stay apart so that later additions
      // still use the correction.
      out.push_back(s + c);
    } else {
      s = s + (Square ? x * x : x);
      out.push_back(s);
    }
  }
  // Storing both back lets a later continue call resume exactly where this one stopped.
  run.sum = s;
  run.correction = c;
}

template <bool Square>
void continue_sums(std::span<const double> xs, bool compensate, PrefixSumRun& run, std::vector<double>& out) {
  if (compensate) {
    continue_sums<Square, true>(xs, run, out);
  } else {
    continue_sums<Square, false>(xs, run, out);
  }
}

template <bool Square>
void append_sums(std::span<const double> xs, bool compensate, std::vector<double>& out) {
  // The +1 is for the leading zero. xs = {1,2,3} gives {0,1,3,6}, and its squares give {0,1,5,14}.
  out.reserve(out.size() + xs.size() + 1);
  out.push_back(0.0);
  PrefixSumRun run;
  continue_sums<Square>(xs, compensate, run, out);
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
void continue_prefix_sums(std::span<const double> xs, bool compensated, PrefixSumRun& run, std::vector<double>& out) {
  continue_sums<false>(xs, compensated, run, out);
}
void continue_prefix_sum_squares(std::span<const double> xs, bool compensated, PrefixSumRun& run,
                                 std::vector<double>& out) {
  continue_sums<true>(xs, compensated, run, out);
}

double log_add_exp(double a, double b) {
  // Checking +infinity before NaN makes log_add_exp(+inf, NaN) return +inf.
  if (a == INFINITY || b == INFINITY) return INFINITY;
  if (std::isnan(a) || std::isnan(b)) return NAN;
  // -infinity stands for the log of zero and adds nothing. Returning early also keeps two
  // -infinity inputs from producing -inf - -inf = NaN below.
  if (a == -INFINITY) return b;
  if (b == -INFINITY) return a;
  // Factoring out the larger value keeps exp's argument at or below zero, so it cannot overflow.
  // With a = b = 1000 the result is log1p(1) + 1000 ≈ 1000.693.
  const double m = a > b ? a : b;
  const double l = a > b ? b : a;
  return std::log1p(std::exp(l - m)) + m;
}

}  // namespace lunor::numerics
