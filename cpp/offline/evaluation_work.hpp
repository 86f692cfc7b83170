// The work of one segment cost evaluation, in the units a search reports to
// its StepClock: about one evaluation from prefix sums. Most models answer
// from prefix sums in one unit; the L1 median cost selects the median anew
// and the AR cost above order 1 fits its segment anew, so they weigh the
// values they read; the full-covariance cost factors a d x d matrix. The
// searches size their batches of evaluations by it, so that a batch over a
// long segment stays short enough for the run controls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/checked.hpp"
#include "costs/ar.hpp"
#include "costs/l1.hpp"
#include "costs/normal.hpp"

namespace lunor {

// The most work a search does between two reports to its step clock where it
// can choose how much to batch: well below a millisecond.
inline constexpr std::uint64_t kStepWork = std::uint64_t{1} << 16;

namespace work_detail {
inline std::uint64_t product(std::uint64_t a, std::uint64_t b) noexcept {
  return checked::mul(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}
}  // namespace work_detail

template <class M>
struct EvaluationWork {
  static std::uint64_t of(const M& /*model*/, const typename M::Cache& /*cache*/, std::uint64_t /*length*/) noexcept {
    return 1;
  }
};

template <>
struct EvaluationWork<CostL1Median> {
  static std::uint64_t of(const CostL1Median& /*model*/, const L1MedianCache& cache, std::uint64_t length) noexcept {
    return std::max<std::uint64_t>(1, work_detail::product(length, cache.d));
  }
};

template <>
struct EvaluationWork<CostAR> {
  static std::uint64_t of(const CostAR& model, const ARCache& cache, std::uint64_t length) noexcept {
    if (model.order() <= 1) return 1;
    // A pass for the mean, one per lag and one for the residuals.
    const std::uint64_t passes = checked::saturating_add<std::uint64_t>(model.order(), 3);
    return std::max<std::uint64_t>(1, work_detail::product(work_detail::product(length, cache.d), passes));
  }
};

template <>
struct EvaluationWork<CostNormalFullCov> {
  static std::uint64_t of(const CostNormalFullCov& /*model*/, const NormalFullCovCache& cache,
                          std::uint64_t /*length*/) noexcept {
    // A Cholesky factor of the d x d covariance: about d^3 / 6 operations.
    const std::uint64_t d = cache.d;
    return std::max<std::uint64_t>(1, work_detail::product(work_detail::product(d, d), d) / 32);
  }
};

// The work of one evaluation of `model` over a segment of `length` rows.
template <class M>
std::uint64_t evaluation_work(const M& model, const typename M::Cache& cache, std::uint64_t length) noexcept {
  return EvaluationWork<M>::of(model, cache, length);
}

}  // namespace lunor
