// The work of one segment cost evaluation, in the units a search reports to
// its StepClock: about one evaluation from prefix sums. Every model answers
// from prefix sums or a fixed small computation in one unit, except the L1
// median cost, which selects the median anew and weighs one unit per value it
// reads. The searches size their batches of evaluations by it, so that a
// batch over a long segment stays short enough for the run controls.
#pragma once

#include <cstdint>

#include "core/checked.hpp"
#include "costs/l1.hpp"

namespace lunor {

template <class Cache>
struct EvaluationWork {
  static std::uint64_t of(const Cache& /*cache*/, std::uint64_t /*length*/) noexcept { return 1; }
};

template <>
struct EvaluationWork<L1MedianCache> {
  static std::uint64_t of(const L1MedianCache& cache, std::uint64_t length) noexcept {
    const std::uint64_t values = checked::mul(length, cache.d).value_or(UINT64_MAX);
    return values == 0 ? 1 : values;
  }
};

// The most work a search does between two reports to its step clock where it
// can choose how much to batch: well below a millisecond.
inline constexpr std::uint64_t kStepWork = std::uint64_t{1} << 16;

// The work of evaluating a segment of `length` rows over `cache`.
template <class Cache>
std::uint64_t evaluation_work(const Cache& cache, std::uint64_t length) noexcept {
  return EvaluationWork<Cache>::of(cache, length);
}

}  // namespace lunor
