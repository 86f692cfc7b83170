#include "offline/score_batch.hpp"
#include "offline/score_l1.hpp"
#include "offline/score_normal.hpp"
#include "offline/score_screen.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#define LUNOR_X86_DISPATCH 1
#include <immintrin.h>
#endif

namespace lunor::partition {

namespace {

#define LUNOR_VECTOR_KERNELS "offline/score_kernels.inc"
#include "offline/vector_widths.inc"
#undef LUNOR_VECTOR_KERNELS

#ifdef LUNOR_X86_DISPATCH
bool has_avx2() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

bool has_avx512f() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return supported;
}
#endif

// The widest kernel the processor runs. 512-bit registers would gain
// nothing for the exact scorers: the divisions bound the loop, and the
// divider retires as many lanes per cycle at 256 bits as at 512.
template <bool ClampTerms>
ScoreSummary moment_score_dispatch(const MomentColumns& columns, std::size_t count, double end, double beta,
                                   double* score_out) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return wide::moment_score_any<ClampTerms>(columns, count, end, beta, score_out);
#endif
  return baseline::moment_score_any<ClampTerms>(columns, count, end, beta, score_out);
}

#ifdef LUNOR_X86_DISPATCH
// The screened scorer pays where the processor has a reciprocal estimate;
// elsewhere the division would cost as much as the exact scorer. With one
// dimension it does not pay even there (measured on a Sapphire Rapids
// server): one division per start costs about what the reciprocal, its
// refinement and the bound's bookkeeping cost, so the one-dimensional L2
// scorer stays exact.
bool screened_available() { return has_avx512f(); }
#endif

}  // namespace

ScoreSummary score_l2_multivariate(const MomentColumns& columns, std::size_t count, double end, double beta,
                                   double* score_out) {
#ifdef LUNOR_X86_DISPATCH
  if (screened_available()) return widest::screened_l2_score_any(columns, count, end, beta, score_out);
#endif
  return moment_score_dispatch<false>(columns, count, end, beta, score_out);
}

ScoreSummary score_l2_multivariate_exact(const MomentColumns& columns, std::size_t count, double end, double beta,
                                         double* score_out) {
  return moment_score_dispatch<false>(columns, count, end, beta, score_out);
}

ScoreSummary score_rank(const MomentColumns& columns, std::size_t count, double end, double beta,
                        double* score_out) {
  return moment_score_dispatch<true>(columns, count, end, beta, score_out);
}

ScoreSummary score_l2_univariate(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                 double square_end, double beta, double* score_out) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return wide::l2_score(columns, count, end, sum_end, square_end, beta, score_out);
#endif
  return baseline::l2_score(columns, count, end, sum_end, square_end, beta, score_out);
}

ScoreSummary score_normal_univariate(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                     double square_end, double beta, double* score_out) {
  if (bounded_normal_scorer_available()) {
    return score_normal_bounded(columns, count, end, sum_end, square_end, beta, score_out);
  }
  return score_normal_exact(columns, count, end, sum_end, square_end, beta, score_out);
}

ScoreSummary score_normal_exact(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                double square_end, double beta, double* score_out) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return wide::normal_score(columns, count, end, sum_end, square_end, beta, score_out);
#endif
  return baseline::normal_score(columns, count, end, sum_end, square_end, beta, score_out);
}

// Unlike the other exact scorers, nothing here divides: the loops are bound
// by additions and comparisons, so the widest registers pay.
void find_l1_medians(const L1MiddleRanks& in) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx512f()) return widest::l1_medians(in);
  if (has_avx2()) return wide::l1_medians(in);
#endif
  baseline::l1_medians(in);
}

void add_l1_deviation_sums(const L1Deviations& in, bool compensated) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx512f()) return widest::l1_deviation_sums_any(in, compensated);
  if (has_avx2()) return wide::l1_deviation_sums_any(in, compensated);
#endif
  baseline::l1_deviation_sums_any(in, compensated);
}

ScoreSummary score_l1_totals(const double* total, const double* f, std::size_t count, double beta,
                             double* score_out) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx512f()) return widest::l1_scores(total, f, count, beta, score_out);
  if (has_avx2()) return wide::l1_scores(total, f, count, beta, score_out);
#endif
  return baseline::l1_scores(total, f, count, beta, score_out);
}

double l2_next_score_fall(const costs::SumSquarePrefixes& cache, std::uint64_t t, double s,
                          const L2StartMagnitudes& group, double beta) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  constexpr double u = 0x1p-53;
  if (cache.d != 1 || t + 1 > cache.n) return kNone;
  const double p0 = cache.sum_prefix[t];
  const double q0 = cache.sq_prefix[t];
  const double p1 = cache.sum_prefix[t + 1];
  const double q1 = cache.sq_prefix[t + 1];
  constexpr double kPrefixLimit = 0x1p440;
  constexpr double kLimit = 0x1p960;
  // Written so that a NaN fails as an overflow does.
  const bool tame = std::fabs(p0) <= kPrefixLimit && std::fabs(q0) <= kPrefixLimit &&
                    std::fabs(p1) <= kPrefixLimit && std::fabs(q1) <= kPrefixLimit &&
                    group.sum_squared <= kPrefixLimit * kPrefixLimit && group.square <= kPrefixLimit &&
                    group.f <= kLimit &&
                    std::fabs(beta) <= kLimit && s <= kLimit;
  if (!tame) return kNone;
  // g from below: x and Q(t + 1) - Q(t) are each one rounding off.
  const double x = p1 - p0;
  const double rise = q1 - q0;
  const double g = rise - x * x - 16.0 * u * (std::fabs(rise) + x * x);
  // e at t (m >= 2) and at t + 1 (m >= 3), twice over; 0.34 > 1/3.
  const double reach0 = 2.0 * (p0 * p0 + group.sum_squared);
  const double reach1 = 2.0 * (p1 * p1 + group.sum_squared);
  const double e0 = 16.0 * u * (std::fabs(q0) + group.square + reach0 * 0.5);
  const double e1 = 16.0 * u * (std::fabs(q1) + group.square + reach1 * 0.34);
  const double fall = e0 + e1 - g;
  const double roundings = 8.0 * u * (s + group.f + e0 + e1 + std::fabs(g)) + 4.0 * DBL_MIN;
  const double d = (fall > 0.0 ? fall : 0.0) + roundings;
  return d * (1.0 + 0x1p-40);
}

std::size_t first_not_below(const double* score, std::size_t count, double bound) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return wide::first_not_below(score, count, bound);
#endif
  return baseline::first_not_below(score, count, bound);
}

std::size_t count_not_below(const double* score, std::size_t count, double bound) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return wide::count_not_below(score, count, bound);
#endif
  return baseline::count_not_below(score, count, bound);
}

std::size_t count_not_below_where_below(const double* score, double bound, const double* other,
                                        double other_bound, std::size_t count) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return wide::count_not_below_where_below(score, bound, other, other_bound, count);
#endif
  return baseline::count_not_below_where_below(score, bound, other, other_bound, count);
}

}  // namespace lunor::partition
