#include "offline/gain_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lunor::binseg {

// Why the bounds hold. Write S, Q for a dimension's stored prefix sums of
// values and of squares, p = t - a and q = b - t for a split t of [a, b),
// m = p + q. With exact arithmetic on the stored values the Q terms cancel
// and the gain is
//   G(t) = sum_j m / (p q) * D_j(t)^2,  D_j(t) = (S_t - S_a) - p (S_b - S_a) / m,
// and the computed gain differs from G(t) by the rounding of the three costs
// and of the two subtractions. Each cost sum_j ((Q_e - Q_s) - (S_e - S_s)^2 / len)
// is computed with an error below (d + 7) u times sum_j (|Q_e - Q_s| +
// (S_e - S_s)^2 / len) (u = 2^-53), the subtractions add 2.01 u (full + left +
// right), and the clamp of a negative total to 0 can only raise left and
// right (which lowers the gain) or raise full by what it lifted. Over a block
// of positions first..last, S_t and Q_t lie between the block's least and
// greatest values and p (S_b - S_a) / m between its values at the block's
// ends, which bounds |D_j|, |Q_t - Q_a|, |Q_b - Q_t| and the squares;
// m / (p q) is largest at one of the block's ends. The allowance
// kappa = (8 d + 128) u is several times the rounding the bound itself and
// the costs can make, and the added 1e-300 covers subnormal results. The
// limits of build() keep every value below 1e300, so nothing overflows.
namespace {

constexpr double kUnit = 0x1p-53;
// Largest prefix sum of values, and of squares, the analysis accepts.
constexpr double kSumLimit = 1e140;
constexpr double kSquareLimit = 1e290;
constexpr double kTotalLimit = 1e299;
constexpr double kTiny = 1e-300;

// Widens a block summary (least sum, greatest sum, least and greatest sum
// of squares) to cover `other`.
void widen(double* cell, const double* other) {
  cell[0] = std::min(cell[0], other[0]);
  cell[1] = std::max(cell[1], other[1]);
  cell[2] = std::min(cell[2], other[2]);
  cell[3] = std::max(cell[3], other[3]);
}

}  // namespace

Result<std::optional<L2GainBounds>> L2GainBounds::build(const costs::SumSquarePrefixes& cache,
                                                        const AfterPiece& after_piece) {
  const std::uint64_t n = cache.n;
  const std::uint64_t d = cache.d;
  const std::uint64_t stride = n + 1;
  // The greatest magnitude of a list, or nullopt when one passes `limit`.
  const auto peak = [&](const std::vector<double>& list, double limit) -> Result<std::optional<double>> {
    double top = 0.0;
    bool within = true;
    LUNOR_TRY(run_in_pieces(
        list.size(), kPassPiece,
        [&](std::size_t first, std::size_t last) {
          for (std::size_t i = first; within && i < last; ++i) {
            if (!(std::fabs(list[i]) <= limit)) within = false;
            top = std::max(top, std::fabs(list[i]));
          }
        },
        after_piece));
    if (!within) return std::optional<double>();
    return std::optional<double>(top);
  };
  LUNOR_ASSIGN(const std::optional<double> sums_within, peak(cache.sum_prefix, kSumLimit));
  if (!sums_within) return std::optional<L2GainBounds>();
  LUNOR_ASSIGN(const std::optional<double> squares_within, peak(cache.sq_prefix, kSquareLimit));
  if (!squares_within) return std::optional<L2GainBounds>();
  const double sum_peak = *sums_within;
  const double square_peak = *squares_within;
  // A term (Q_e - Q_s) - (S_e - S_s)^2 / len stays below 4 Q + 5 S^2, a cost
  // below d times that, a gain below three costs.
  if (!(3.0 * static_cast<double>(d) * (4.0 * square_peak + 5.0 * sum_peak * sum_peak) <= kTotalLimit)) {
    return std::optional<L2GainBounds>();
  }
  // The leaf blocks are summarised a piece of blocks at a time.
  const auto over_blocks = [&](std::uint64_t count, auto&& body) {
    return run_in_pieces(count, kPassPiece / kLeafSpan, body,
                         [&](std::uint64_t done) { return after_piece(done * kLeafSpan); });
  };

  L2GainBounds out(cache);
  out.kappa_ = (8.0 * static_cast<double>(d) + 128.0) * kUnit;
  std::uint64_t span = kLeafSpan;
  std::uint64_t blocks = (stride + span - 1) / span;
  std::vector<double> level(blocks * d * kFields);
  for (std::uint64_t j = 0; j < d; ++j) {
    const double* sums = cache.sum_prefix.data() + j * stride;
    const double* squares = cache.sq_prefix.data() + j * stride;
    LUNOR_TRY(over_blocks(blocks, [&](std::uint64_t first_block, std::uint64_t last_block) {
      for (std::uint64_t b = first_block; b < last_block; ++b) {
        const std::uint64_t first = b * span;
        const std::uint64_t last = std::min(first + span, stride);
        double* cell = level.data() + (b * d + j) * kFields;
        const double point[kFields] = {sums[first], sums[first], squares[first], squares[first]};
        std::copy(point, point + kFields, cell);
        for (std::uint64_t t = first + 1; t < last; ++t) {
          const double next[kFields] = {sums[t], sums[t], squares[t], squares[t]};
          widen(cell, next);
        }
      }
    }));
  }
  out.levels_.push_back(std::move(level));
  out.spans_.push_back(span);
  out.leaf_trends_.resize(blocks * d * kTrendFields);
  for (std::uint64_t j = 0; j < d; ++j) {
    const double* sums = cache.sum_prefix.data() + j * stride;
    LUNOR_TRY(over_blocks(blocks, [&](std::uint64_t first_block, std::uint64_t last_block) {
      for (std::uint64_t b = first_block; b < last_block; ++b) {
        const std::uint64_t first = b * span;
        const std::uint64_t last = std::min(first + span, stride);
        // Any slope gives a valid summary; the block's own mean slope gives a
        // tight one.
        const double slope =
            last - first > 1 ? (sums[last - 1] - sums[first]) / static_cast<double>(last - 1 - first) : 0.0;
        double low = sums[first];
        double high = low;
        double size = std::fabs(low);
        for (std::uint64_t t = first + 1; t < last; ++t) {
          const double line = static_cast<double>(t - first) * slope;
          const double r = sums[t] - line;
          low = std::min(low, r);
          high = std::max(high, r);
          size = std::max(size, std::fabs(sums[t]) + std::fabs(line));
        }
        // Each r is within 2.01 u size of its exact value; widening rounds by
        // at most u size more.
        const double margin = 4.0 * kUnit * size;
        double* cell = out.leaf_trends_.data() + (b * d + j) * kTrendFields;
        cell[0] = slope;
        cell[1] = low - margin;
        cell[2] = high + margin;
      }
    }));
  }
  while (blocks > 1) {
    const std::vector<double>& below = out.levels_.back();
    const std::uint64_t below_blocks = blocks;
    blocks = (below_blocks + kBranch - 1) / kBranch;
    span *= kBranch;
    std::vector<double> above(blocks * d * kFields);
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const std::uint64_t first = b * kBranch;
      const std::uint64_t last = std::min(first + kBranch, below_blocks);
      for (std::uint64_t j = 0; j < d; ++j) {
        double* cell = above.data() + (b * d + j) * kFields;
        const double* child = below.data() + (first * d + j) * kFields;
        std::copy(child, child + kFields, cell);
        for (std::uint64_t c = first + 1; c < last; ++c) widen(cell, below.data() + (c * d + j) * kFields);
      }
    }
    out.levels_.push_back(std::move(above));
    out.spans_.push_back(span);
  }
  out.sum_start_.resize(d);
  out.sum_end_.resize(d);
  out.sq_start_.resize(d);
  out.sq_end_.resize(d);
  out.mean_.resize(d);
  return std::optional<L2GainBounds>(std::move(out));
}

void L2GainBounds::begin_segment(std::uint64_t start, std::uint64_t end, double full) {
  const costs::SumSquarePrefixes& cache = *cache_;
  const std::uint64_t stride = cache.n + 1;
  const double m = static_cast<double>(end - start);
  double magnitude = 0.0;
  for (std::uint64_t j = 0; j < cache.d; ++j) {
    const double* sums = cache.sum_prefix.data() + j * stride;
    const double* squares = cache.sq_prefix.data() + j * stride;
    sum_start_[j] = sums[start];
    sum_end_[j] = sums[end];
    sq_start_[j] = squares[start];
    sq_end_[j] = squares[end];
    const double total = sums[end] - sums[start];
    mean_[j] = total / m;
    magnitude += std::fabs(squares[end] - squares[start]) + total * total / m;
  }
  // The cost before the clamp at 0, as the model sums it.
  const double unclamped = costs::sum_dimension_terms(cache, start, end, CostL2Mean::term);
  start_ = start;
  end_ = end;
  full_ = full;
  full_excess_ = (full - unclamped) + kappa_ * magnitude;
}

double L2GainBounds::bound(std::size_t level, std::uint64_t block, std::uint64_t first, std::uint64_t last) const {
  const std::uint64_t d = cache_->d;
  const double* cell = levels_[level].data() + block * d * kFields;
  const double* trend = level == 0 ? leaf_trends_.data() + block * d * kTrendFields : nullptr;
  const double block_first = static_cast<double>(block * kLeafSpan);
  const double along_first = static_cast<double>(first) - block_first;
  const double along_last = static_cast<double>(last) - block_first;
  const double left_min = static_cast<double>(first - start_);
  const double left_max = static_cast<double>(last - start_);
  const double right_min = static_cast<double>(end_ - last);
  const double right_max = static_cast<double>(end_ - first);
  double deviation = 0.0;  // sum_j (bound of |D_j|)^2
  double magnitude = 0.0;  // what the rounding of the costs is relative to
  for (std::uint64_t j = 0; j < d; ++j, cell += kFields) {
    const double sa = sum_start_[j];
    const double sb = sum_end_[j];
    const double low = cell[0] - sa;
    const double high = cell[1] - sa;
    const double trend_first = left_min * mean_[j];
    const double trend_last = left_max * mean_[j];
    const double trend_low = std::min(trend_first, trend_last);
    const double trend_high = std::max(trend_first, trend_last);
    double spread = std::max(std::fabs(low - trend_high), std::fabs(high - trend_low)) +
                    8.0 * kUnit * (std::fabs(low) + std::fabs(high) + std::fabs(trend_first) + std::fabs(trend_last));
    if (trend != nullptr) {
      // D_j(t) = (R_t - S_a) + ((t - block start) c - p mean), R_t the
      // summarised residual; the second part is linear in t.
      const double* line = trend + j * kTrendFields;
      const double residual_low = line[1] - sa;
      const double residual_high = line[2] - sa;
      const double block_first_line = along_first * line[0];
      const double block_last_line = along_last * line[0];
      const double gap_first = block_first_line - trend_first;
      const double gap_last = block_last_line - trend_last;
      const double tight = std::max(std::fabs(residual_low + std::min(gap_first, gap_last)),
                                    std::fabs(residual_high + std::max(gap_first, gap_last))) +
                           8.0 * kUnit *
                               (std::fabs(residual_low) + std::fabs(residual_high) + std::fabs(block_first_line) +
                                std::fabs(block_last_line) + std::fabs(trend_first) + std::fabs(trend_last));
      spread = std::min(spread, tight);
    }
    deviation += spread * spread;
    const double left_sum = std::max(std::fabs(low), std::fabs(high));
    const double right_sum = std::max(std::fabs(sb - cell[0]), std::fabs(sb - cell[1]));
    const double left_squares = std::max(std::fabs(cell[3] - sq_start_[j]), std::fabs(cell[2] - sq_start_[j]));
    const double right_squares = std::max(std::fabs(sq_end_[j] - cell[2]), std::fabs(sq_end_[j] - cell[3]));
    magnitude += left_squares + right_squares + left_sum * left_sum / left_min + right_sum * right_sum / right_min;
  }
  const double m = static_cast<double>(end_ - start_);
  const double narrowest = std::min(left_min * right_max, left_max * right_min);
  const double gain = deviation * (m / narrowest);
  const double bound = (gain + kappa_ * (magnitude + full_) + full_excess_) * (1.0 + kappa_) + kTiny;
  // Not reached within the limits of build(); a bound that is not a number
  // must still let the block be scored.
  return std::isnan(bound) ? std::numeric_limits<double>::infinity() : bound;
}

}  // namespace lunor::binseg
