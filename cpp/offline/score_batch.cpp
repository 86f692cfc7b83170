#include "offline/score_batch.hpp"
#include "offline/score_normal.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#define LUNOR_X86_DISPATCH 1
#include <immintrin.h>
#endif

// The wide loops pass vectors wider than the baseline registers between
// inlined helpers only; no call with such a vector crosses an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lunor::partition {

namespace {

// Two lanes: the width every x86-64 processor (and most others) has.
namespace baseline {
using Vec = double __attribute__((vector_size(16)));
inline bool any_set(decltype(Vec{} < Vec{}) mask) {
#ifdef LUNOR_X86_DISPATCH
  __m128d bits;
  std::memcpy(&bits, &mask, sizeof bits);
  return _mm_movemask_pd(bits) != 0;
#else
  return (mask[0] | mask[1]) != 0;
#endif
}
#include "offline/score_kernels.inc"
#include "offline/score_normal.inc"
}  // namespace baseline

#ifdef LUNOR_X86_DISPATCH
// Four lanes where the processor has 256-bit registers.
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace wide {
using Vec = double __attribute__((vector_size(32)));
inline bool any_set(decltype(Vec{} < Vec{}) mask) {
  __m256d bits;
  std::memcpy(&bits, &mask, sizeof bits);
  return _mm256_movemask_pd(bits) != 0;
}
#include "offline/score_kernels.inc"
#include "offline/score_normal.inc"

ScoreSummary l2_score_entry(const L2Columns& in, std::size_t count, double end, double sum_end, double square_end,
                            double beta, double* score_out) {
  return l2_score(in, count, end, sum_end, square_end, beta, score_out);
}
ScoreSummary normal_score_entry(const L2Columns& in, std::size_t count, double end, double sum_end,
                                double square_end, double beta, double* score_out) {
  return normal_score(in, count, end, sum_end, square_end, beta, score_out);
}
std::size_t first_not_below_entry(const double* score, std::size_t count, double bound) {
  return first_not_below(score, count, bound);
}
}  // namespace wide
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool has_avx2() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}
#endif

// The widest kernel the processor runs. 512-bit registers would gain
// nothing here: the divisions bound the loop, and the divider retires as
// many lanes per cycle at 256 bits as at 512.
template <bool ClampTerms>
ScoreSummary moment_score_dispatch(const MomentColumns& columns, std::size_t count, double end, double beta,
                                   double* score_out) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return wide::moment_score_any<ClampTerms>(columns, count, end, beta, score_out);
#endif
  return baseline::moment_score_any<ClampTerms>(columns, count, end, beta, score_out);
}

}  // namespace

ScoreSummary score_l2_multivariate(const MomentColumns& columns, std::size_t count, double end, double beta,
                                   double* score_out) {
  return moment_score_dispatch<false>(columns, count, end, beta, score_out);
}

ScoreSummary score_rank(const MomentColumns& columns, std::size_t count, double end, double beta,
                        double* score_out) {
  return moment_score_dispatch<true>(columns, count, end, beta, score_out);
}

ScoreSummary score_l2_univariate(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                 double square_end, double beta, double* score_out) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return wide::l2_score_entry(columns, count, end, sum_end, square_end, beta, score_out);
#endif
  return baseline::l2_score(columns, count, end, sum_end, square_end, beta, score_out);
}

ScoreSummary score_normal_univariate(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                     double square_end, double beta, double* score_out) {
  if (bounded_normal_scorer_available()) {
    return score_normal_bounded(columns, count, end, sum_end, square_end, beta, score_out);
  }
  return score_normal_exact(columns, count, end, sum_end, square_end, beta, score_out);
}

ScoreSummary score_normal_exact(const L2Columns& columns, std::size_t count, double end, double sum_end,
                                double square_end, double beta, double* score_out) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return wide::normal_score_entry(columns, count, end, sum_end, square_end, beta, score_out);
#endif
  return baseline::normal_score(columns, count, end, sum_end, square_end, beta, score_out);
}

std::size_t first_not_below(const double* score, std::size_t count, double bound) {
#ifdef LUNOR_X86_DISPATCH
  if (has_avx2()) return wide::first_not_below_entry(score, count, bound);
#endif
  return baseline::first_not_below(score, count, bound);
}

}  // namespace lunor::partition
