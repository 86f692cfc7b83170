// Prefix sums (plain and compensated) and log_add_exp. The order of floating
// point operations is part of the contract: results are reproducible bit for bit.
#pragma once

#include <span>
#include <vector>

namespace lunor::numerics {

std::vector<double> prefix_sums(std::span<const double> xs);
std::vector<double> prefix_sums_kahan(std::span<const double> xs);
std::vector<double> prefix_sum_squares(std::span<const double> xs);
std::vector<double> prefix_sum_squares_kahan(std::span<const double> xs);
// The same lists (compensated or plain) appended to `out`, without a
// temporary as long as the series.
void append_prefix_sums(std::span<const double> xs, bool compensated, std::vector<double>& out);
void append_prefix_sum_squares(std::span<const double> xs, bool compensated, std::vector<double>& out);
// The running state of prefix sums taken a piece of the list at a time.
struct PrefixSumRun {
  double sum = 0.0;
  double correction = 0.0;
};
// The prefix sums that follow the values of `xs` (no leading 0), going on
// from `run`: the pieces of a list, each continued from the run the one
// before left, append exactly what append_prefix_sums (without its 0) and
// append_prefix_sum_squares append for the whole list.
void continue_prefix_sums(std::span<const double> xs, bool compensated, PrefixSumRun& run, std::vector<double>& out);
void continue_prefix_sum_squares(std::span<const double> xs, bool compensated, PrefixSumRun& run,
                                 std::vector<double>& out);
double log_add_exp(double a, double b);

// Neumaier's step: adds x to the running sum s and its separate correction c.
inline void neumaier_add(double& s, double& c, double x) {
  const double t = s + x;
  if (!(__builtin_fabs(x) <= __builtin_fabs(s))) {
    c = c + ((x - t) + s);
  } else {
    c = c + ((s - t) + x);
  }
  s = t;
}

}  // namespace lunor::numerics
