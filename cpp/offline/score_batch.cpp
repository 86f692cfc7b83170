#include "offline/score_batch.hpp"

#include <cstring>

// The vector helpers below take and return vectors wider than the baseline
// registers; they are always inlined, so no call ever passes one.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lunor::partition {

namespace {

template <class V>
constexpr std::size_t kLanes = sizeof(V) / sizeof(double);

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline V splat(double x) {
  V v;
  for (std::size_t i = 0; i < kLanes<V>; ++i) v[i] = x;
  return v;
}
template <class Mask>
[[gnu::always_inline]] inline bool any_lane(const Mask& m) {
  auto acc = m[0];
  for (std::size_t lane = 1; lane < sizeof(Mask) / sizeof(m[0]); ++lane) acc |= m[lane];
  return acc != 0;
}

// The first index whose objective beta + score equals `objective`, a block
// of 2W scores per test.
template <class V>
[[gnu::always_inline]] inline std::size_t first_with_objective_body(const double* score, std::size_t count,
                                                                    double beta, double objective) {
  constexpr std::size_t W = kLanes<V>;
  const V v_beta = splat<V>(beta);
  const V v_objective = splat<V>(objective);
  std::size_t i = 0;
  for (; i + 2 * W <= count; i += 2 * W) {
    const auto lo = (v_beta + load<V>(score + i)) == v_objective;
    const auto hi = (v_beta + load<V>(score + i + W)) == v_objective;
    if (any_lane(lo | hi)) break;
  }
  while (i < count && !(beta + score[i] == objective)) ++i;
  return i;
}

template <class V>
[[gnu::always_inline]] inline std::size_t first_not_below_body(const double* score, std::size_t count, double bound) {
  constexpr std::size_t W = kLanes<V>;
  const V v_bound = splat<V>(bound);
  std::size_t i = 0;
  for (; i + 2 * W <= count; i += 2 * W) {
    const auto lo = load<V>(score + i) < v_bound;
    const auto hi = load<V>(score + i + W) < v_bound;
    if (any_lane(~(lo & hi))) break;
  }
  while (i < count && score[i] < bound) ++i;
  return i;
}

// The one-dimensional L2 scorer. Two chains of vectors keep the running
// reductions from serialising the loop. The batch is read in whole vectors:
// the last, partial one reads the padding behind the arrays (kScorePadding)
// and leaves those lanes out of the reductions.
template <class V>
[[gnu::always_inline]] inline ScoreSummary l2_body(const L2Columns& in, std::size_t count, double end, double sum_end,
                                                   double square_end, double beta, double* __restrict score_out) {
  constexpr std::size_t W = kLanes<V>;
  static_assert(W <= kScorePadding);
  const double* __restrict position = in.position;
  const double* __restrict sum = in.sum;
  const double* __restrict square = in.square;
  const double* __restrict f = in.f;
  const V v_end = splat<V>(end);
  const V v_sum_end = splat<V>(sum_end);
  const V v_square_end = splat<V>(square_end);
  const V v_zero = splat<V>(0.0);
  const V v_inf = splat<V>(std::numeric_limits<double>::infinity());
  V min_score[2] = {v_inf, v_inf};
  V max_score[2] = {-v_inf, -v_inf};
  V abs_sum[2] = {v_zero, v_zero};

  // The model's operations for each start: b - a*a/m, kept when positive or
  // NaN, else zero; then F is added.
  auto score_block = [&](std::size_t j) {
    const V m = v_end - load<V>(position + j);  // exact: both below 2^53
    const V a = v_sum_end - load<V>(sum + j);
    const V b = v_square_end - load<V>(square + j);
    const V total = b - a * a / m;
    const V c = (v_zero > total) ? v_zero : total;
    const V s = c + load<V>(f + j);
    store<V>(score_out + j, s);
    return s;
  };
  auto fold = [&](const V& s, std::size_t k) {
    min_score[k] = (s < min_score[k]) ? s : min_score[k];
    max_score[k] = (s > max_score[k]) ? s : max_score[k];
    abs_sum[k] = abs_sum[k] + ((s < v_zero) ? -s : s);
  };

  std::size_t i = 0;
  for (; i + 2 * W <= count; i += 2 * W) {
    fold(score_block(i), 0);
    fold(score_block(i + W), 1);
  }
  V lane;
  for (std::size_t k = 0; k < W; ++k) lane[k] = static_cast<double>(k);
  const V v_count = splat<V>(static_cast<double>(count));
  for (; i < count; i += W) {
    const V s = score_block(i);
    const auto live = (lane + splat<V>(static_cast<double>(i))) < v_count;
    min_score[0] = (live & (s < min_score[0])) ? s : min_score[0];
    max_score[0] = (live & (s > max_score[0])) ? s : max_score[0];
    abs_sum[0] = abs_sum[0] + (live ? ((s < v_zero) ? -s : s) : v_zero);
  }
  const V lowest = (min_score[1] < min_score[0]) ? min_score[1] : min_score[0];
  const V highest = (max_score[1] > max_score[0]) ? max_score[1] : max_score[0];
  const V magnitude = abs_sum[0] + abs_sum[1];
  ScoreSummary out;
  for (std::size_t w = 0; w < W; ++w) {
    out.min_score = lowest[w] < out.min_score ? lowest[w] : out.min_score;
    out.max_score = highest[w] > out.max_score ? highest[w] : out.max_score;
    out.abs_sum = out.abs_sum + magnitude[w];
  }
  if (std::isfinite(beta + out.abs_sum) && count > 0) {
    out.best = first_with_objective_body<V>(score_out, count, beta, beta + out.min_score);
  }
  return out;
}

using f64x2 = double __attribute__((vector_size(16)));

ScoreSummary l2_baseline(const L2Columns& in, std::size_t count, double end, double sum_end, double square_end,
                         double beta, double* score_out) {
  return l2_body<f64x2>(in, count, end, sum_end, square_end, beta, score_out);
}
std::size_t first_not_below_baseline(const double* score, std::size_t count, double bound) {
  return first_not_below_body<f64x2>(score, count, bound);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LUNOR_X86_DISPATCH 1
using f64x4 = double __attribute__((vector_size(32)));

// The same loops four lanes wide where the processor has 256-bit registers.
// Only the width changes: each lane still runs the scalar operations in
// order and no multiply-add is fused, so every score is the same.
[[gnu::target("avx2")]] ScoreSummary l2_avx2(const L2Columns& in, std::size_t count, double end, double sum_end,
                                             double square_end, double beta, double* score_out) {
  return l2_body<f64x4>(in, count, end, sum_end, square_end, beta, score_out);
}
[[gnu::target("avx2")]] std::size_t first_not_below_avx2(const double* score, std::size_t count, double bound) {
  return first_not_below_body<f64x4>(score, count, bound);
}

bool has_avx2() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}
#endif

}  // namespace

ScoreSummary score_l2_univariate(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                 double square_end, double beta, double* score_out) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return l2_avx2(columns, count, end, sum_end, square_end, beta, score_out);
#endif
  return l2_baseline(columns, count, end, sum_end, square_end, beta, score_out);
}

std::size_t first_not_below(const double* score, std::size_t count, double bound) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return first_not_below_avx2(score, count, bound);
#endif
  return first_not_below_baseline(score, count, bound);
}

}  // namespace lunor::partition
