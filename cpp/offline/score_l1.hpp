// The batch scorer of the L1 median cost.
//
// The segments [s_1, t), ..., [s_k, t) of one target are nested. The scorer
// keeps, per dimension, the values of the rows from s_1 (or a little
// earlier) to t sorted under the total order with their rows, and carries
// that window from target to target: each target inserts its new rows and
// drops the rows no start reaches any more once they are an eighth of the
// rest (every row of the window costs each pass). One pass over the window, a vector lane per start, counts for every
// start the values of its own segment (rows from s_i on) and catches the
// values of its middle ranks, which give the same median, to the bit, as
// the model's selection. The sums of absolute deviations then run over the
// rows in increasing order, a lane per start again: lane i adds
// |x - median_i| for the rows from s_i on and +0 before (an exact no-op on a
// sum that starts at +0 and only grows). These are the model's own
// operations in the model's order, so every score equals segment_cost plus F
// to the bit.
//
// Per target this costs about (window length) * (starts / lanes) vector
// steps for the medians and as many for the sums, where the model costs the
// sum of the segment lengths in scalar selection steps; the window holds at
// most 9/8 of the longest segment.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "costs/l1.hpp"
#include "offline/score_batch.hpp"

namespace lunor::partition {

// A column's window for the median kernel: its values ascending under the
// total order, each with its row, and per start (ascending, as doubles) the
// count of its own values (rows from the start on) at which its rank m/2 is
// reached, m/2 + 1, with m = end - start. The kernel writes each start's
// median: the value of rank m/2 for odd m, else the midpoint of the values
// of ranks m/2 - 1 and m/2 (as costs::median_midpoint). The per-start
// arrays have kScorePadding entries behind the count; the targets there
// must be 0.
struct L1MiddleRanks {
  const double* value;
  const double* row;
  std::size_t size;
  const double* start;
  const double* hi_count;
  double end;
  double* median;
  std::size_t count;
};
void find_l1_medians(const L1MiddleRanks& in);

// One column of a batch for the deviation kernel: the column's values (row
// r at values[r * stride]), the starts (ascending, below end, also as
// doubles), each start's median, and the running totals the kernel adds each
// start's sum to. The per-start arrays have kScorePadding entries behind the
// count.
struct L1Deviations {
  const double* values;
  std::size_t stride;
  const std::uint64_t* position;
  const double* position_f64;
  const double* median;
  double* total;
  std::size_t count;
  std::uint64_t end;
};

// total[i] = total[i] + the sum over rows position[i], ..., end - 1 in this
// order of |value - median[i]|: a plain sum from +0, or with `compensated`
// the model's compensated sum.
void add_l1_deviation_sums(const L1Deviations& in, bool compensated);

// score_out[i] = the model's cost from total[i] (kept when above 0 or NaN,
// else +0) + f[i], for the count starts, and the summary. Both arrays have
// kScorePadding readable entries behind the count.
ScoreSummary score_l1_totals(const double* total, const double* f, std::size_t count, double beta,
                             double* score_out);

// The scorer with its windows. A search holds one for the whole run; it is
// correct for any sequence of batches (a batch it cannot continue from the
// last one rebuilds the windows) and fastest for ascending targets. With a
// pause, the starts are scored in parts of about kStepWork values read each
// and the pause is asked after each part: one target of many starts over a
// long window can take seconds.
class L1MedianScorer {
 public:
  ScoreSummary score(const CostL1Median& model, const L1MedianCache& cache, const StartBatch& starts,
                     std::uint64_t end, double beta, double* score_out, BatchPause* pause = nullptr);

 private:
  struct Window {
    std::vector<double> value;
    std::vector<double> row;
    std::size_t size = 0;
  };
  void advance_windows(const L1MedianCache& cache, std::uint64_t first, std::uint64_t end);
  void insert_rows(Window& w, const double* values, std::size_t stride, std::uint64_t from, std::uint64_t to);

  const L1MedianCache* cache_ = nullptr;
  std::uint64_t window_from_ = 0;  // the windows hold the rows [window_from_, window_to_)
  std::uint64_t window_to_ = 0;
  std::vector<Window> windows_;
  // Per-target working arrays, reused.
  std::vector<std::pair<std::int64_t, double>> block_;  // keys and rows of new rows, sorted
  std::vector<double> start_;
  std::vector<double> hi_count_;
  std::vector<double> median_;
  std::vector<double> total_;
};

// A floor under a start's score one target later, from its score now: what
// lets a pass that holds a pruned start for the next target alone
// (PenalizedPass) skip scoring it there when it cannot be the smallest.
//
// Why it holds. With m rows, the cost is the model's sum of |x - median|;
// its median lies between the two middle values, where the exact sum is
// the smallest sum of absolute deviations E(m), and E cannot fall when a
// row joins. The computed sums are within r = 2 (m + d + 2) u of E in
// relative terms (u = 2^-53: one rounding per deviation, plain or
// compensated sums over m rows and d dimensions), and within 2^-1074 per
// operation of subnormal results. So a start whose score at m rows is S
// (F at the start f) costs at least (1 - 2r) (S - f) less a few roundings
// of S and f at m + 1 rows. The floor takes 8 (m + d + 16) u for 2r, and
// 2^-49 (|S| + |f|) plus twice DBL_MIN for every other rounding, its own
// included.
//
// Skipping a score must not skip an error either: the floor is given only
// where every cost of the series, every score and every objective is
// finite (values up to 2^900 in magnitude, n d below 2^40, |f| and
// |beta| up to 2^1000), so the skipped score would have been finite too.
class L1NextScoreFloor {
 public:
  L1NextScoreFloor(const L1MedianCache& cache, double beta);
  // The floor of a start whose score was `before` over m rows, F at the
  // start f; -inf where none is given.
  double operator()(double before, double f, std::uint64_t m) const {
    if (!usable_ || !(std::fabs(f) <= 0x1p1000)) return -std::numeric_limits<double>::infinity();
    const double twice_r = 8.0 * (static_cast<double>(m) + d_ + 16.0) * 0x1p-53;
    const double cost = before - f > 0.0 ? before - f : 0.0;
    return (1.0 - twice_r) * cost + f - (0x1p-49 * (std::fabs(before) + std::fabs(f)) + 2.0 * DBL_MIN);
  }

 private:
  bool usable_ = false;
  double d_ = 0.0;
};

template <>
struct ScoreBatch<CostL1Median> : NoPayload<L1MedianCache>, L1MedianScorer {
  using NextScoreFloor = L1NextScoreFloor;
};

}  // namespace lunor::partition
