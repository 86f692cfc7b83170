// Upper bounds of the split gain over blocks of split positions, so that a
// long segment's best split can be found without scoring every candidate.
//
// A bound covers every split position of a block at once. The search scores
// exactly, best bound first, only the blocks whose bound reaches the best
// gain scored so far; ties on the gain are settled by position as in a full
// scan, so the split and the gain come out the same to the bit. A bound must
// therefore hold for the gain as the search computes it, rounding included:
// (full - left) - right with the model's own segment costs.
//
// Only the L2 mean cost has bounds. Its gain has a closed form in the prefix
// sums, and the rounding of its costs can be bounded from the same block
// summaries; the other models score every candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "costs/l2.hpp"
#include "costs/model.hpp"

namespace lunor::binseg {

// The models without bounds.
struct NoGainBounds {};

// Follows each piece of the passes that build the bounds with the number of
// positions it covered: the search's step clock, so that building the bounds
// of a long series stays under the run controls. Its error ends the build.
using AfterPiece = std::function<Status(std::uint64_t)>;

// Prefix-sum summaries of the L2 cache in a pyramid of blocks: level 0 holds
// blocks of kLeafSpan positions, each level above joins kBranch blocks of the
// level below, up to one block holding every position 0..n. A block keeps,
// per dimension, the least and the greatest prefix sum of values and of
// squares at its positions.
class L2GainBounds {
 public:
  static constexpr std::uint64_t kLeafSpan = 64;
  static constexpr std::uint64_t kBranch = 8;

  // Null when some prefix sum is too large (or not finite) for the rounding
  // analysis of the bounds to hold; the search then scores every candidate.
  // Within the limits no segment cost and no gain can be NaN or infinite,
  // so skipping a candidate never hides an error it would have raised.
  static Result<std::optional<L2GainBounds>> build(const costs::SumSquarePrefixes& cache,
                                                  const AfterPiece& after_piece);

  std::size_t levels() const noexcept { return levels_.size(); }
  // Positions per block at `level`.
  std::uint64_t span(std::size_t level) const noexcept { return spans_[level]; }

  // Fixes the segment [start, end) whose cost, as the model computed it, is
  // `full`, for the bounds that follow.
  void begin_segment(std::uint64_t start, std::uint64_t end, double full);

  // A bound at or above the computed gain of every split at positions
  // first..last (start < first <= last < end) of block `block` of `level`,
  // which holds those positions.
  double bound(std::size_t level, std::uint64_t block, std::uint64_t first, std::uint64_t last) const;

 private:
  explicit L2GainBounds(const costs::SumSquarePrefixes& cache) : cache_(&cache) {}

  // Per block and dimension: least and greatest sum, least and greatest sum
  // of squares.
  static constexpr std::size_t kFields = 4;

  // Per leaf block and dimension: a slope c and the least and greatest of
  // S_t - (t - first) c over the block's positions, widened to cover their
  // rounding. Within a block whose values sit at one level the sums follow
  // that line closely, much more closely than their range.
  static constexpr std::size_t kTrendFields = 3;

  const costs::SumSquarePrefixes* cache_;
  std::vector<std::vector<double>> levels_;
  std::vector<double> leaf_trends_;
  std::vector<std::uint64_t> spans_;
  // The rounding allowance of one bound relative to the magnitudes involved.
  double kappa_ = 0.0;

  // The current segment.
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  double full_ = 0.0;
  // What the computed full cost may exceed its exact value by.
  double full_excess_ = 0.0;
  // Per dimension: the prefix sums at both ends and the mean.
  std::vector<double> sum_start_;
  std::vector<double> sum_end_;
  std::vector<double> sq_start_;
  std::vector<double> sq_end_;
  std::vector<double> mean_;
};

// The bounds a model's search may use: NoGainBounds for all but L2.
template <class C>
struct GainBoundsSelect {
  using type = NoGainBounds;
};
template <>
struct GainBoundsSelect<CostL2Mean> {
  using type = L2GainBounds;
};
template <class C>
using GainBoundsFor = typename GainBoundsSelect<C>::type;

// The bounds of a run over `cache`, when the model has them and they hold.
template <class C>
Result<std::optional<GainBoundsFor<C>>> build_gain_bounds(
    const typename C::Cache& cache, const AfterPiece& after_piece = [](std::uint64_t) { return Status{}; }) {
  if constexpr (std::is_same_v<GainBoundsFor<C>, NoGainBounds>) {
    return std::optional<NoGainBounds>();
  } else {
    return GainBoundsFor<C>::build(cache, after_piece);
  }
}

}  // namespace lunor::binseg
