#include "offline/score_batch.hpp"

#include <cstring>

// Vector helpers return and take vectors wider than the baseline registers;
// they are always inlined, so no call ever passes one.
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

// Two chains of vectors keep the running reductions from serialising the
// loop. The batch is read in whole vectors: the last, partial one reads the
// padding behind the arrays (see kScorePadding) and leaves those lanes out
// of the reductions.
template <class V>
[[gnu::always_inline]] inline ScoreSummary l2_body(const L2Columns& in, std::size_t count, double end, double sum_end,
                                                   double square_end, double* __restrict score_out) {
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

  auto score_block = [&](std::size_t j) {
    const V m = v_end - load<V>(position + j);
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
  ScoreSummary out;
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t w = 0; w < W; ++w) {
      out.min_score = min_score[k][w] < out.min_score ? min_score[k][w] : out.min_score;
      out.max_score = max_score[k][w] > out.max_score ? max_score[k][w] : out.max_score;
      out.abs_sum = out.abs_sum + abs_sum[k][w];
    }
  }
  return out;
}

using f64x2 = double __attribute__((vector_size(16)));

ScoreSummary l2_baseline(const L2Columns& in, std::size_t count, double end, double sum_end, double square_end,
                         double* score_out) {
  return l2_body<f64x2>(in, count, end, sum_end, square_end, score_out);
}

// Early-exit scans over the scores, a block of 2W values per test.
template <class V>
[[gnu::always_inline]] inline bool any_lane(const V& a, const V& b) {
  using Mask = decltype(a < b);
  Mask m;
  std::memcpy(&m, &a, sizeof m);
  Mask n;
  std::memcpy(&n, &b, sizeof n);
  const Mask both = m | n;
  auto acc = both[0];
  for (std::size_t lane = 1; lane < kLanes<V>; ++lane) acc |= both[lane];
  return acc != 0;
}

template <class V>
[[gnu::always_inline]] inline std::size_t first_not_below_body(const double* score, std::size_t count, double bound) {
  constexpr std::size_t W = kLanes<V>;
  const V v_bound = splat<V>(bound);
  std::size_t i = 0;
  for (; i + 2 * W <= count; i += 2 * W) {
    const auto lo = !(load<V>(score + i) < v_bound);
    const auto hi = !(load<V>(score + i + W) < v_bound);
    V a;
    V b;
    std::memcpy(&a, &lo, sizeof a);
    std::memcpy(&b, &hi, sizeof b);
    if (any_lane(a, b)) break;
  }
  while (i < count && score[i] < bound) ++i;
  return i;
}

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
    V a;
    V b;
    std::memcpy(&a, &lo, sizeof a);
    std::memcpy(&b, &hi, sizeof b);
    if (any_lane(a, b)) break;
  }
  while (i < count && !(beta + score[i] == objective)) ++i;
  return i;
}

std::size_t first_not_below_baseline(const double* score, std::size_t count, double bound) {
  return first_not_below_body<f64x2>(score, count, bound);
}
std::size_t first_with_objective_baseline(const double* score, std::size_t count, double beta, double objective) {
  return first_with_objective_body<f64x2>(score, count, beta, objective);
}

#if defined(__x86_64__) && defined(__GNUC__)
using f64x4 = double __attribute__((vector_size(32)));

// The same loop four lanes wide where the processor has 256-bit registers.
// Only the width changes: each lane still runs the scalar operations in
// order and fused multiply-add is never formed, so the scores are the same.
[[gnu::target("avx2")]] ScoreSummary l2_avx2(const L2Columns& in, std::size_t count, double end, double sum_end,
                                             double square_end, double* score_out) {
  return l2_body<f64x4>(in, count, end, sum_end, square_end, score_out);
}
[[gnu::target("avx2")]] std::size_t first_not_below_avx2(const double* score, std::size_t count, double bound) {
  return first_not_below_body<f64x4>(score, count, bound);
}
[[gnu::target("avx2")]] std::size_t first_with_objective_avx2(const double* score, std::size_t count, double beta,
                                                              double objective) {
  return first_with_objective_body<f64x4>(score, count, beta, objective);
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kAvx2 = has_avx2();
#else
constexpr bool kAvx2 = false;
#endif

}  // namespace

ScoreSummary score_l2_univariate(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                 double square_end, double* score_out) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kAvx2) return l2_avx2(columns, count, end, sum_end, square_end, score_out);
#endif
  return l2_baseline(columns, count, end, sum_end, square_end, score_out);
}

std::size_t first_not_below(const double* score, std::size_t count, double bound) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kAvx2) return first_not_below_avx2(score, count, bound);
#endif
  return first_not_below_baseline(score, count, bound);
}

std::size_t first_with_objective(const double* score, std::size_t count, double beta, double objective) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kAvx2) return first_with_objective_avx2(score, count, beta, objective);
#endif
  return first_with_objective_baseline(score, count, beta, objective);
}

}  // namespace lunor::partition
