// Finishing a batch scored approximately: the exact scores where they decide
// something.
//
// A search reads a batch's scores only through their smallest value, the
// first start whose objective beta + score reaches it, and on which side of
// F[t] = beta + smallest each score falls (see score_batch.hpp). A screened
// scorer first writes an approximation of every score, each within a proven
// distance `delta` of its exact value, and then hands the batch to
// `settle_screened`, which asks for the exact score of every start that
// might be the smallest or might fall on the other side of F[t]. Usually
// that is the chosen start alone.
//
// The caller guarantees that every exact and every approximate score and
// their sums are finite, and that delta also covers the rounding of
// beta + score (2^-51 of the largest magnitude among beta and the scores is
// enough).
#pragma once

#include <cstddef>
#include <limits>

#include "offline/score_batch.hpp"

namespace lunor::partition {

// What the approximate pass found.
struct ScreenedBatch {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  double delta = 0.0;  // every exact score lies within delta of its approximation
};

// The scans settle_screened makes, one start at a time. A vectorised scorer
// passes its own (the same visits in the same order, a vector at a time).
struct ScalarScan {
  // Calls visit(i), in ascending order, for every i whose score is at most
  // `bound` or (when Band) lies in [low, high]. visit may rewrite score[i]
  // (and no other score).
  template <bool Band, class Visit>
  static void visit(const double* score, std::size_t count, double bound, double low, double high, Visit&& visit) {
    for (std::size_t i = 0; i < count; ++i) {
      const double s = score[i];
      if (s <= bound || (Band && s >= low && s <= high)) visit(i);
    }
  }
  static double highest(const double* score, std::size_t count) {
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) top = score[i] > top ? score[i] : top;
    return top;
  }
};

// Rewrites with `exact(i)` the scores that decide something and answers the
// summary: the smallest score and best start exact, the largest on the same
// side of F[t] as the exact largest, the sum the approximate one (finite,
// as the exact one is). Needs count > 0.
//
// Why these starts suffice. The smallest exact score s* lies within delta of
// the smallest approximation a, so a start whose approximation exceeds a by
// more than 3 delta has an exact score above s* by more than delta, which
// keeps its objective above beta + s* despite rounding: it is neither the
// smallest nor the best. F[t] = beta + s* lies within delta (and a rounding)
// of beta + a, so a start whose approximation lies more than 4 delta from
// beta + a lies more than 2 delta from F[t], and its exact score is on the
// same side of F[t]. One pass recomputes both kinds; the second kind cannot
// change the smallest score or the best start, being above s* + 2 delta.
template <class Scan, class Exact>
ScoreSummary settle_screened(const ScreenedBatch& approx, std::size_t count, double beta, double* score,
                             Exact&& exact) {
  ScoreSummary out;
  out.sum = approx.sum;
  const double delta = approx.delta;
  double exact_min = std::numeric_limits<double>::infinity();
  double best_objective = std::numeric_limits<double>::infinity();
  auto recompute = [&](std::size_t i) {
    const double s = exact(i);
    score[i] = s;
    exact_min = s < exact_min ? s : exact_min;
    const double u = beta + s;
    if (u < best_objective) {
      best_objective = u;
      out.best = i;
    }
  };
  const double near_min = approx.min + 3.0 * delta;
  const double near_threshold = beta + approx.min;
  const double low = near_threshold - 4.0 * delta;
  const double high = near_threshold + 4.0 * delta;
  // Usually every score is clearly below F[t] and only the smallest needs
  // its exact value.
  if (approx.max < low) {
    Scan::template visit<false>(score, count, near_min, low, high, recompute);
  } else {
    Scan::template visit<true>(score, count, near_min, low, high, recompute);
  }
  out.min_score = exact_min;
  const double f_t = beta + exact_min;
  // The largest approximation is on the side of F[t] of the exact largest
  // unless it lies within 2 delta of F[t]; then the largest of the scores
  // now written is.
  out.max_score = approx.max;
  if (!(approx.max + 2.0 * delta < f_t) && !(approx.max > f_t + 2.0 * delta)) {
    out.max_score = Scan::highest(score, count);
  }
  return out;
}

}  // namespace lunor::partition
