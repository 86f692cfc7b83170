// Scoring every candidate start of one target at once: the inner loop of the
// optimal-partitioning searches.
//
// For each start s of a batch the searches need the score S = cost(s, end) +
// F(s). A scorer writes the scores and returns a short summary of them (see
// `ScoreSummary`) from which the search takes everything else. The default
// scorer asks the model for each cost. A
// model whose cost is a short formula over prefix lists has its own scorer,
// which keeps the prefix values of every live start next to it (the
// "payload") so that the loop reads contiguous memory and runs in vector
// registers. Such a scorer must give bit for bit the scores the model's
// segment_cost gives (the same operations in the same order for every
// start), because the searches promise the same answer whichever way a cost
// is obtained. The exceptions are the scorers that approximate an expensive
// operation (the logarithm of the normal costs, score_normal.hpp; the
// division of the L2 cost over several dimensions) and settle the batch with
// score_screen.hpp: they write exact scores only where they decide something
// (the smallest, and any that could fall on either side of F[t]); the others
// hold values on the same side of F[t] as their exact scores. So the
// searches must read the scores only through the summary and comparisons
// with F[t].
//
// A search holds one scorer for its whole run and offers it the targets in
// ascending order, so a scorer may carry work from one target to the next
// (the L1 median scorer, score_l1.hpp, keeps its sorted windows); the
// others are stateless.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "costs/l2.hpp"
#include "costs/model.hpp"
#include "costs/rank.hpp"
#include "offline/evaluation_work.hpp"

namespace lunor::partition {

// Two prefix values per start and dimension, for up to eight dimensions, and
// for the L2 cost one more (see ScoreBatch<CostL2Mean>).
inline constexpr std::size_t kMaxPayload = 17;

// Every array a scorer reads or writes has at least this many readable
// entries behind the batch, so that a vectorised scorer can finish with a
// whole vector and ignore the lanes past the end. Their values are never
// used.
inline constexpr std::size_t kScorePadding = 8;

// The starts of one batch, ascending, as parallel arrays. The payload is set
// only when the scorer asked for one; `positions_f64` is exact whenever it is
// (every position is then below 2^53).
struct StartBatch {
  const std::uint64_t* positions = nullptr;
  const double* positions_f64 = nullptr;
  const double* f = nullptr;  // F at each start
  const double* payload[kMaxPayload] = {nullptr, nullptr};
  std::size_t count = 0;
};

// What a scorer reports besides the scores it writes.
//
// The objective of a start is U = beta + S. Adding beta rounds
// monotonically, so every U lies between beta + min_score and
// beta + max_score. A non-finite score makes the sum of all scores
// non-finite, so when that sum and beta + max_score are finite, every U,
// every S and every cost is finite, and the smallest U is beta + min_score.
// Otherwise (which may also happen for huge finite scores whose sum
// overflows) the caller redoes the target start by start, which finds and
// reports the first failure exactly, if there is one.
//
// `best` is the first start whose U is the smallest (-0 and +0 count as
// equal, as in a left-to-right scan that keeps the first of equal values);
// it is set only when the batch is finite. The largest score also tells the
// search whether any start can drop out at this target (one whose score
// reaches F[t]) without reading every score again.
struct ScoreSummary {
  double min_score = std::numeric_limits<double>::infinity();
  double max_score = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  std::size_t best = 0;

  bool all_finite(double beta) const { return std::isfinite(sum) && std::isfinite(beta + max_score); }
};

// Asked between the parts of a long batch with the work done since the last
// call (in StepClock units); answering false abandons the batch, whose
// summary and scores are then meaningless.
class BatchPause {
 public:
  virtual bool carry_on(std::uint64_t work) = 0;

 protected:
  ~BatchPause() = default;
};

// One segment_cost call per start. With a pause, the pause is asked once the
// evaluations since the last call reach kStepWork of work.
template <CostModel M>
ScoreSummary score_each(const M& model, const typename M::Cache& cache, const StartBatch& starts, std::uint64_t end,
                        double beta, double* score_out, BatchPause* pause = nullptr) {
  ScoreSummary out;
  double best_objective = std::numeric_limits<double>::infinity();
  std::uint64_t work = 0;
  for (std::size_t i = 0; i < starts.count; ++i) {
    if (pause != nullptr) {
      work = checked::saturating_add(work, evaluation_work(model, cache, end - starts.positions[i]));
      if (work >= kStepWork) {
        if (!pause->carry_on(work)) return out;
        work = 0;
      }
    }
    const double c = model.segment_cost(cache, starts.positions[i], end);
    const double s = c + starts.f[i];
    score_out[i] = s;
    out.min_score = s < out.min_score ? s : out.min_score;
    out.max_score = s > out.max_score ? s : out.max_score;
    out.sum = out.sum + s;
    const double u = beta + s;
    if (u < best_objective) {
      best_objective = u;
      out.best = i;
    }
  }
  return out;
}

// The payload half of a scorer that needs none.
template <class Cache>
struct NoPayload {
  // How many payload values each start carries (0: none).
  static std::size_t payload_width(const Cache& /*cache*/, std::uint64_t /*n*/) { return 0; }
  static void payload(const Cache& /*cache*/, std::uint64_t /*position*/, double* /*out*/) {}
};

template <CostModel M>
struct ScoreBatch : NoPayload<typename M::Cache> {
  static ScoreSummary score(const M& model, const typename M::Cache& cache, const StartBatch& starts,
                            std::uint64_t end, double beta, double* score_out, BatchPause* pause = nullptr) {
    return score_each(model, cache, starts, end, beta, score_out, pause);
  }
};

// The one-dimensional L2 mean cost over contiguous arrays: the starts as
// doubles, their prefix sums and prefix sums of squares, and F. Per start it
// computes b - a*a/m, kept when positive or NaN and +0 otherwise, plus F: the
// model's own operations (the model forms 0 + total before clamping, which
// turns a -0 total into +0; keeping -0 instead changes no score, as F is
// never -0).
struct L2Columns {
  const double* position;
  const double* sum;
  const double* square;
  const double* f;
};
ScoreSummary score_l2_univariate(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                 double square_end, double beta, double* score_out);

// How far the one-dimensional L2 score of a start can fall from one target
// to the next, for a pass that would hold a start pruned at t for t + 1
// alone (PenalizedPass::settle_by_score): where every start that failed at
// t surely scores too much at t + 1 to be chosen there, none needs holding.
//
// Bounds over the group: the largest squared prefix sum, |prefix sum of
// squares| and |F| at its starts, each start at least 2 rows before the
// target.
struct L2StartMagnitudes {
  double sum_squared = 0.0;
  double square = 0.0;
  double f = 0.0;
};
// A D >= 0 such that every start of the group whose score at target t lies
// in [-s, s] scores at least (its score at t) - D at t + 1, and that score
// and beta plus it are finite; +inf where that is not proven.
//
// Why. Read exactly, the stored prefixes give C(t) = B - A*A/m with
// A = P(t) - P(s), B = Q(t) - Q(s), and C(t + 1) - C(t) = g + (m x - A)^2 /
// (m (m + 1)) >= g, where x = P(t + 1) - P(t) and g = Q(t + 1) - Q(t) - x*x
// does not depend on the start. The computed total is within
// e = 8u (|Q(t)| + |Q(s)| + (|P(t)| + |P(s)|)^2 / m) of C (u = 2^-53: a
// rounding of each of its five operations), and clamping at 0 only raises
// it: where the score at t was clamped the score cannot fall, otherwise
// it falls by at most e(t) + e(t + 1) - g plus the roundings of adding F,
// within 2u of the scores. The bound doubles each of these (and takes
// (a + b)^2 <= 2 a^2 + 2 b^2). Finiteness: prefixes up to 2^440, F and beta
// up to 2^960 keep every cost below 2^890 and every score and objective
// below 2^962.
double l2_next_score_fall(const costs::SumSquarePrefixes& cache, std::uint64_t t, double s,
                          const L2StartMagnitudes& group, double beta);

// The first index whose score is not below `bound` (count when none is), for
// finite scores.
std::size_t first_not_below(const double* score, std::size_t count, double bound);

// How many of the count scores are not below `bound`, for finite scores.
std::size_t count_not_below(const double* score, std::size_t count, double bound);
// How many of the count indices i have score[i] not below `bound` and
// other[i] below `other_bound`, for finite values.
std::size_t count_not_below_where_below(const double* score, double bound, const double* other,
                                        double other_bound, std::size_t count);

// The models scored from SumSquarePrefixes over several dimensions, over
// contiguous arrays: the starts as doubles, F, and per dimension j the
// starts' prefix sums sum[j] and prefix sums of squares square[j], with the
// target's own prefix values sum_end[j] and square_end[j]. Per start, from
// 0.0 and dimension by dimension in order, the total gains b - a*a/m (the
// rank model keeps a term when above 0, else 0); then the model's clamp of
// the total, and F is added. A NaN total stays NaN (the model returns its
// first NaN term instead; either way the batch is not finite and is redone
// start by start).
//
// score_l2_multivariate keeps the searches' decisions but not every score
// where the processor lets it approximate the divisions (see score_kernels.inc
// and score_screen.hpp); over two or more dimensions it also reads
// square_total, each start's prefix sums of squares added over the
// dimensions (see combined_squares), and square_total_end, the target's.
// score_l2_multivariate_exact gives every score.
struct MomentColumns {
  const double* position;
  const double* f;
  const double* sum[kMaxPayload / 2];
  const double* square[kMaxPayload / 2];
  double sum_end[kMaxPayload / 2];
  double square_end[kMaxPayload / 2];
  std::size_t d;
  const double* square_total = nullptr;
  double square_total_end = 0.0;
};
ScoreSummary score_l2_multivariate(const MomentColumns& columns, std::size_t count, double end, double beta,
                                   double* score_out);
ScoreSummary score_l2_multivariate_exact(const MomentColumns& columns, std::size_t count, double end, double beta,
                                         double* score_out);
ScoreSummary score_rank(const MomentColumns& columns, std::size_t count, double end, double beta,
                        double* score_out);

// The payload of those models, the payload half of their ScoreBatch: entries
// 2j and 2j+1 are a start's prefix sum and prefix sum of squares in
// dimension j. It needs every position below 2^53 (exact as a double) and at
// most kMaxPayload / 2 dimensions.
struct MomentPayload {
  static std::size_t payload_width(const costs::SumSquarePrefixes& cache, std::uint64_t n) {
    return 2 * cache.d <= kMaxPayload && n < (std::uint64_t{1} << 53) ? 2 * cache.d : 0;
  }
  static void payload(const costs::SumSquarePrefixes& cache, std::uint64_t position, double* out) {
    const std::uint64_t stride = cache.n + 1;
    for (std::uint64_t j = 0; j < cache.d; ++j) {
      out[2 * j] = cache.sum_prefix[j * stride + position];
      out[2 * j + 1] = cache.sq_prefix[j * stride + position];
    }
  }
  static MomentColumns columns(const costs::SumSquarePrefixes& cache, const StartBatch& starts, std::uint64_t end) {
    // Only the entries of the d dimensions are set (clearing the others
    // showed in profiles of short batches).
    MomentColumns columns;
    columns.position = starts.positions_f64;
    columns.f = starts.f;
    columns.d = cache.d;
    const std::uint64_t stride = cache.n + 1;
    for (std::uint64_t j = 0; j < cache.d; ++j) {
      columns.sum[j] = starts.payload[2 * j];
      columns.square[j] = starts.payload[2 * j + 1];
      columns.sum_end[j] = cache.sum_prefix[j * stride + end];
      columns.square_end[j] = cache.sq_prefix[j * stride + end];
    }
    return columns;
  }
};

// The prefix sums of squares squares[j * stride] of the d dimensions j added
// up, from 0.0 in dimension order; NaN when one of them is negative (never
// for finite values: they are sums of squares), so that the screened L2
// scorer, whose bound needs them non-negative, leaves any batch holding such
// a start or target to the exact scorer.
inline double combined_squares(const double* squares, std::uint64_t d, std::uint64_t stride) {
  double total = 0.0;
  bool negative = false;
  for (std::uint64_t j = 0; j < d; ++j) {
    const double q = squares[j * stride];
    negative = negative || q < 0.0;
    total = total + q;
  }
  return negative ? std::numeric_limits<double>::quiet_NaN() : total;
}
inline double combined_squares(const costs::SumSquarePrefixes& cache, std::uint64_t position) {
  return combined_squares(cache.sq_prefix.data() + position, cache.d, cache.n + 1);
}

// Over several dimensions each start carries one more value behind the
// moment payload: combined_squares, which lets the screened scorer
// approximate a score without a subtraction per dimension for the squares.
template <>
struct ScoreBatch<CostL2Mean> : MomentPayload {
  static std::size_t payload_width(const L2Cache& cache, std::uint64_t n) {
    const std::size_t width = MomentPayload::payload_width(cache, n);
    return width > 2 ? width + 1 : width;
  }
  static void payload(const L2Cache& cache, std::uint64_t position, double* out) {
    MomentPayload::payload(cache, position, out);
    if (cache.d > 1) out[2 * cache.d] = combined_squares(cache, position);
  }
  static MomentColumns columns(const L2Cache& cache, const StartBatch& starts, std::uint64_t end) {
    MomentColumns columns = MomentPayload::columns(cache, starts, end);
    if (cache.d > 1) {
      columns.square_total = starts.payload[2 * cache.d];
      columns.square_total_end = combined_squares(cache, end);
    }
    return columns;
  }
  static ScoreSummary score(const CostL2Mean& model, const L2Cache& cache, const StartBatch& starts,
                            std::uint64_t end, double beta, double* score_out) {
    if (starts.payload[0] == nullptr) return score_each(model, cache, starts, end, beta, score_out);
    if (cache.d > 1) {
      return score_l2_multivariate(columns(cache, starts, end), starts.count, static_cast<double>(end), beta,
                                   score_out);
    }
    const L2Columns columns{starts.positions_f64, starts.payload[0], starts.payload[1], starts.f};
    return score_l2_univariate(columns, starts.count, static_cast<double>(end), cache.sum_prefix[end],
                               cache.sq_prefix[end], beta, score_out);
  }
  // How far the score of any start pruned at target t (scores there in
  // [f_t, max_score]) can fall by t + 1: l2_next_score_fall over bounds
  // that hold for every start up to t; +inf where none is proven.
  static double pruned_score_fall(const L2Cache& cache, std::uint64_t t, double f_t, double max_score, double beta) {
    // Up to 2^32 rows the roundings of the prefix sums stay within the
    // bounds' allowance.
    if (cache.d != 1 || t >= (std::uint64_t{1} << 32)) return std::numeric_limits<double>::infinity();
    // A start s <= t has a prefix of squares (a sum of squares, rounded
    // upwards monotonically) at most Q(t), with the rounding of a
    // compensated sum, and a prefix sum squared at most t Q(t) (Cauchy-
    // Schwarz, with the roundings of both sums); F at a failing start is at
    // most its score, and at least -beta.
    const double q_t = cache.sq_prefix[t];
    constexpr double kGrow = 1.0 + 0x1p-16;
    L2StartMagnitudes group;
    group.square = q_t * kGrow;
    group.sum_squared = static_cast<double>(t) * q_t * kGrow;
    group.f = std::max(std::fabs(max_score), std::fabs(beta)) * kGrow;
    const double s = std::max(std::fabs(max_score), std::fabs(f_t));
    return l2_next_score_fall(cache, t, s, group, beta);
  }
};

template <>
struct ScoreBatch<CostRank> : MomentPayload {
  static ScoreSummary score(const CostRank& model, const RankCache& cache, const StartBatch& starts,
                            std::uint64_t end, double beta, double* score_out) {
    if (starts.payload[0] == nullptr) return score_each(model, cache, starts, end, beta, score_out);
    return score_rank(MomentPayload::columns(cache, starts, end), starts.count, static_cast<double>(end), beta,
                      score_out);
  }
};

}  // namespace lunor::partition
