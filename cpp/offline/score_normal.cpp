// The one-dimensional normal scorer with bounded logarithms.
//
// A search reads a batch's scores only through their smallest value, the
// first start that reaches it, and on which side of F[t] = beta + smallest
// each score falls. So only the starts that decide one of these need the C
// library's logarithm: the others may hold any value on the right side of
// F[t]. This scorer first takes every logarithm from a fast vector
// approximation with a proven relative error below 2^-42, which places each
// score within a known distance of its exact value; then it redoes exactly,
// with the model's own operations and std::log, every start whose score
// might be the smallest or might fall on the other side of F[t]. Usually
// that is the chosen start alone.
//
// The approximation: x = 2^k * z with z in [0.75, 1.5), z in one of 128 bins
// with centre c (c = 1 for the two bins touching 1, so nothing cancels near
// x = 1); ln x = k*ln2 + ln(c) + ln(1 + r), r = z/c - 1 (|r| < 2^-7) from a
// fused multiply-add, ln(1 + r) from its series up to r^7 (truncation below
// 2^-50 relative). Each of the few roundings costs at most 2^-53 of a
// partial sum no more than four times the result, so the relative error
// stays below 2^-48; the bound used below allows 2^-42. The library's logarithm is within
// one unit in the last place of the exact value, so the two differ by less
// than 2^-40 relative, and a score by less than Delta (below).
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "costs/normal.hpp"
#include "offline/score_normal.hpp"
#include "offline/score_screen.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define LUNOR_BOUNDED_LOG 1
#include <immintrin.h>
#endif

namespace lunor::partition {

#ifdef LUNOR_BOUNDED_LOG

namespace {

constexpr int kBins = 128;

struct alignas(16) LogBin {
  double inverse;  // 1/c, rounded
  double log_c;    // ln(c) = -ln(1/c), rounded
};

struct LogTable {
  LogBin bins[kBins];
};

LogTable make_table() {
  LogTable t{};
  for (int i = 0; i < kBins; ++i) {
    // Bins below 64 cover [0.75, 1) in steps of 2^-8, the rest [1, 1.5) in
    // steps of 2^-7.
    double centre = i < 64 ? 0.75 + (i + 0.5) * 0x1p-8 : 1.0 + (i - 64 + 0.5) * 0x1p-7;
    if (i == 63 || i == 64) centre = 1.0;
    t.bins[i].inverse = 1.0 / centre;
    // The long double logarithm rounds once more to double: within 2^-53
    // relative of ln(1/c) for the rounded 1/c.
    t.bins[i].log_c = static_cast<double>(-std::log(static_cast<long double>(t.bins[i].inverse)));
  }
  return t;
}

const LogTable& table() {
  static const LogTable t = make_table();
  return t;
}

#define LUNOR_AVX2_FMA __attribute__((target("avx2,fma")))

// Four approximate logarithms of positive normal doubles (other lanes give
// values that the caller discards).
LUNOR_AVX2_FMA inline __m256d approx_log4(const LogTable& t, __m256d x) {
  const __m256i bits = _mm256_castpd_si256(x);
  const __m256i tmp = _mm256_sub_epi64(bits, _mm256_set1_epi64x(0x3FE8000000000000));  // minus 0.75's bits
  const __m256i exp_field =
      _mm256_and_si256(tmp, _mm256_set1_epi64x(static_cast<long long>(0xFFF0000000000000ULL)));
  const __m256i idx = _mm256_and_si256(_mm256_srli_epi64(tmp, 45), _mm256_set1_epi64x(kBins - 1));
  const __m256d z = _mm256_castsi256_pd(_mm256_sub_epi64(bits, exp_field));
  // k: tmp's top 12 bits in two's complement; flipping the sign bit gives
  // k + 2048, which the 2^52 trick turns into a double.
  const __m256i biased = _mm256_srli_epi64(
      _mm256_xor_si256(tmp, _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL))), 52);
  const __m256d two52 = _mm256_set1_pd(0x1p52);
  const __m256d k = _mm256_sub_pd(
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(biased, _mm256_castpd_si256(two52))), two52),
      _mm256_set1_pd(2048.0));
  // The four bins' rows (row loads beat gather instructions on many
  // processors), transposed into columns.
  alignas(32) std::uint64_t at[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), idx);
  const __m256d row01 = _mm256_set_m128d(_mm_load_pd(&t.bins[at[1]].inverse), _mm_load_pd(&t.bins[at[0]].inverse));
  const __m256d row23 = _mm256_set_m128d(_mm_load_pd(&t.bins[at[3]].inverse), _mm_load_pd(&t.bins[at[2]].inverse));
  // row01 = inv0 lc0 | inv1 lc1; row23 = inv2 lc2 | inv3 lc3.
  const __m256d lo_pair = _mm256_permute2f128_pd(row01, row23, 0x20);  // inv0 lc0 | inv2 lc2
  const __m256d hi_pair = _mm256_permute2f128_pd(row01, row23, 0x31);  // inv1 lc1 | inv3 lc3
  const __m256d inv_0213 = _mm256_unpacklo_pd(lo_pair, hi_pair);       // inv0 inv1 | inv2 inv3
  const __m256d log_c = _mm256_unpackhi_pd(lo_pair, hi_pair);          // lc0 lc1 | lc2 lc3
  const __m256d r = _mm256_fmsub_pd(z, inv_0213, _mm256_set1_pd(1.0));
  __m256d p = _mm256_set1_pd(1.0 / 7.0);
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(-1.0 / 6.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 5.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(-1.0 / 4.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 3.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(-0.5));
  const __m256d log1p_r = _mm256_fmadd_pd(_mm256_mul_pd(r, r), p, r);
  const __m256d head = _mm256_fmadd_pd(k, _mm256_set1_pd(0.6931471805599453), log_c);
  return _mm256_add_pd(head, log1p_r);
}

// The model's operations for one start, exactly: its score.
inline double exact_score(const L2Columns& in, std::size_t i, double end, double sum_end, double square_end) {
  const double m = end - in.position[i];
  const double a = sum_end - in.sum[i];
  const double b = square_end - in.square[i];
  double v = b / m - (a / m) * (a / m);
  if (v <= costs::kVarianceFloor) {
    v = costs::kVarianceFloor;
  } else if (v == HUGE_VAL) {
    v = costs::kVarianceCeiling;
  }
  return (0.0 + std::log(v) * m) + in.f[i];
}

LUNOR_AVX2_FMA ScoreSummary bounded_score(const L2Columns& in, std::size_t count, double end, double sum_end,
                                          double square_end, double beta, double* __restrict score_out) {
  const LogTable& t = table();
  const double* __restrict position = in.position;
  const double* __restrict sum = in.sum;
  const double* __restrict square = in.square;
  const double* __restrict f = in.f;
  const __m256d v_end = _mm256_set1_pd(end);
  const __m256d v_sum_end = _mm256_set1_pd(sum_end);
  const __m256d v_square_end = _mm256_set1_pd(square_end);
  const __m256d v_floor = _mm256_set1_pd(costs::kVarianceFloor);
  const __m256d v_inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d v_ceiling = _mm256_set1_pd(costs::kVarianceCeiling);
  const __m256d v_nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
  const __m256d v_zero = _mm256_setzero_pd();
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const double lane_index[4] = {0.0, 1.0, 2.0, 3.0};
  const __m256d lanes = _mm256_loadu_pd(lane_index);
  const __m256d v_count = _mm256_set1_pd(static_cast<double>(count));

  // Approximate scores, with the smallest, the largest, the sum and the
  // largest magnitudes of score and F (for the error bound).
  __m256d lowest = v_inf;
  __m256d highest = -v_inf;
  __m256d total = v_zero;
  __m256d big = v_zero;
  for (std::size_t i = 0; i < count; i += 4) {
    const __m256d m = _mm256_sub_pd(v_end, _mm256_loadu_pd(position + i));
    const __m256d a = _mm256_sub_pd(v_sum_end, _mm256_loadu_pd(sum + i));
    const __m256d b = _mm256_sub_pd(v_square_end, _mm256_loadu_pd(square + i));
    const __m256d mean = _mm256_div_pd(a, m);
    __m256d v = _mm256_sub_pd(_mm256_div_pd(b, m), _mm256_mul_pd(mean, mean));
    const __m256d is_nan = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
    v = _mm256_blendv_pd(v, v_floor, _mm256_cmp_pd(v, v_floor, _CMP_LE_OQ));
    v = _mm256_blendv_pd(v, v_ceiling, _mm256_cmp_pd(v, v_inf, _CMP_EQ_OQ));
    v = _mm256_blendv_pd(v, v_floor, is_nan);  // keeps the logarithm's input in range
    const __m256d y = _mm256_blendv_pd(approx_log4(t, v), v_nan, is_nan);
    const __m256d fi = _mm256_loadu_pd(f + i);
    const __m256d s = _mm256_add_pd(_mm256_mul_pd(y, m), fi);
    _mm256_storeu_pd(score_out + i, s);
    const __m256d live =
        _mm256_cmp_pd(_mm256_add_pd(lanes, _mm256_set1_pd(static_cast<double>(i))), v_count, _CMP_LT_OQ);
    lowest = _mm256_blendv_pd(lowest, s, _mm256_and_pd(live, _mm256_cmp_pd(s, lowest, _CMP_LT_OQ)));
    highest = _mm256_blendv_pd(highest, s, _mm256_and_pd(live, _mm256_cmp_pd(s, highest, _CMP_GT_OQ)));
    total = _mm256_add_pd(total, _mm256_and_pd(live, s));
    const __m256d size = _mm256_add_pd(_mm256_and_pd(s, abs_mask), _mm256_and_pd(fi, abs_mask));
    big = _mm256_max_pd(big, _mm256_and_pd(live, size));
  }
  alignas(32) double lo4[4], hi4[4], sum4[4], big4[4];
  _mm256_store_pd(lo4, lowest);
  _mm256_store_pd(hi4, highest);
  _mm256_store_pd(sum4, total);
  _mm256_store_pd(big4, big);
  ScreenedBatch approx;
  double magnitude = std::fabs(beta);
  for (int w = 0; w < 4; ++w) {
    approx.min = lo4[w] < approx.min ? lo4[w] : approx.min;
    approx.max = hi4[w] > approx.max ? hi4[w] : approx.max;
    approx.sum = approx.sum + sum4[w];
    magnitude = big4[w] > magnitude ? big4[w] : magnitude;
  }
  // A non-finite batch is redone start by start by the search.
  if (!std::isfinite(approx.sum) || !std::isfinite(beta + approx.max) || !std::isfinite(magnitude) ||
      count == 0) {
    ScoreSummary out;
    out.max_score = approx.max;
    out.sum = approx.sum;
    return out;
  }

  // Every exact score lies within delta of its approximation: the
  // logarithms differ by less than 2^-40 relative, so a cost by less than
  // 2^-39 of its size, and the additions add at most 2^-52 of the sums;
  // delta adds room for ties in beta + score.
  approx.delta = 0x1p-34 * magnitude;
  return settle_screened<ScalarScan>(approx, count, beta, score_out,
                                     [&](std::size_t i) { return exact_score(in, i, end, sum_end, square_end); });
}

bool cpu_ready() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace

bool bounded_normal_scorer_available() {
  static const bool ready = cpu_ready();
  return ready;
}

ScoreSummary score_normal_bounded(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                  double square_end, double beta, double* score_out) {
  return bounded_score(columns, count, end, sum_end, square_end, beta, score_out);
}

#else

bool bounded_normal_scorer_available() { return false; }

ScoreSummary score_normal_bounded(const L2Columns&, std::size_t, double, double, double, double, double*) {
  return ScoreSummary{};
}

#endif

}  // namespace lunor::partition
