// Batch scorers for the normal likelihood costs: the mean-variance cost and
// the one-dimensional case of the full-covariance cost, which follows the
// same rule. Like every scorer they give bit for bit the model's own
// segment_cost (see score_batch.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "costs/normal.hpp"
#include "offline/score_batch.hpp"

namespace lunor::partition {

// The one-dimensional mean-variance rule over contiguous arrays (the starts
// as doubles, the prefix sums and prefix sums of squares at each start, F):
// per start v = b/m - (a/m)*(a/m), raised to the variance floor, +inf
// lowered to the ceiling, a NaN kept; the score is 0 + ln(v)*m, plus F.
//
// The scores this writes are exact for the smallest one and for every start
// that could fall on either side of F[t] = beta + smallest; any other holds
// an approximation on the same side of F[t] as its exact score, which is
// all the searches read of it. The summary's smallest score and best start
// are exact; the largest is on the same side of F[t] as the exact largest.
// A non-finite batch is reported as the exact scorer would report it.
ScoreSummary score_normal_univariate(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                     double square_end, double beta, double* score_out);

// Every score exact: one std::log per start between vector passes.
ScoreSummary score_normal_exact(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                double square_end, double beta, double* score_out);

// The approximate-then-exact scorer behind score_normal_univariate, where
// the processor has AVX2 and FMA (score_normal.cpp).
bool bounded_normal_scorer_available();
ScoreSummary score_normal_bounded(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                  double square_end, double beta, double* score_out);

// The batch scorer of a one-dimensional normal cost whose cache holds the
// prefix sums in `sum_prefix` and the prefix sums of squares in the member
// `Squares`: the starts carry the two prefix values of their position when
// the series has one dimension (and positions convert to doubles exactly).
template <class M, auto Squares>
struct UnivariateNormalBatch {
  using Cache = typename M::Cache;
  static std::size_t payload_width(const Cache& cache, std::uint64_t n) {
    return cache.d == 1 && n < (std::uint64_t{1} << 53) ? 2 : 0;
  }
  static void payload(const Cache& cache, std::uint64_t position, double* out) {
    out[0] = cache.sum_prefix[position];
    out[1] = (cache.*Squares)[position];
  }
  static ScoreSummary score(const M& model, const Cache& cache, const StartBatch& starts, std::uint64_t end,
                            double beta, double* score_out) {
    if (starts.payload[0] == nullptr) return score_each(model, cache, starts, end, beta, score_out);
    const L2Columns columns{starts.positions_f64, starts.payload[0], starts.payload[1], starts.f};
    return score_normal_univariate(columns, starts.count, static_cast<double>(end), cache.sum_prefix[end],
                                   (cache.*Squares)[end], beta, score_out);
  }
};

template <>
struct ScoreBatch<CostNormalMeanVar> : UnivariateNormalBatch<CostNormalMeanVar, &NormalCache::sq_prefix> {};

// With one dimension the full-covariance cost is ln(v)*m with the same
// variance (its cross-product prefix of the one pair holds the squares); it
// lacks the mean-variance cost's leading 0 + , which changes nothing here
// because ln(v)*m is never -0 (ln(v) is +0 only at v = 1).
template <>
struct ScoreBatch<CostNormalFullCov>
    : UnivariateNormalBatch<CostNormalFullCov, &NormalFullCovCache::cross_prefix> {};

}  // namespace lunor::partition
