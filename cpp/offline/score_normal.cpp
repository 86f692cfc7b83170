// Logarithms of a batch, each bit for bit the C library's std::log.
//
// The C library's logarithm is not correctly rounded, so no other logarithm
// can promise its bits in general. But its error is bounded (below 0.54 units
// in the last place for glibc's; a correctly rounded one stays below 0.5):
// whenever the exact logarithm lies clearly inside the rounding interval of
// one double, that double is what the library returns. So four lanes at a
// time compute the logarithm to about 2^-60 relative error as an unevaluated
// sum hi + lo, round it, and keep the result when the rounding discarded at
// most 0.4 units in the last place; the exact value is then within 0.45 units
// of the kept double and beyond 0.55 units of any other, out of the
// library's reach. The remaining lanes (about one in five) and every input
// outside the normal positive range are handed to std::log itself.
//
// The method: x = 2^k * z with z in [0.75, 1.5); z falls in one of 128 bins
// with centre c (c = 1 for the two bins that touch 1, so no cancellation
// arises near x = 1); ln x = k*ln2 - ln(1/c) + ln(1 + r) with
// r = z*(1/c) - 1 taken exactly as a sum of two doubles, |r| < 2^-7, and
// ln(1 + r) - r from its series up to r^10. ln(1/c) comes from the long
// double logarithm (64 bits of precision, split into two doubles).
//
// A self-check against std::log at first use switches the vector path off
// if the library ever disagrees, and it is only built where the processor
// has AVX2 and FMA and long double carries 64 bits.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "offline/score_normal.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUNOR_VECTOR_LOG 1
#include <immintrin.h>
#endif

namespace lunor::partition {

namespace {

void log_each(double* x, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) x[i] = std::log(x[i]);
}

#ifdef LUNOR_VECTOR_LOG

constexpr int kBins = 128;

// One row per bin, read as one vector: 1/c rounded, -ln(1/c) as hi + lo.
struct alignas(32) LogBin {
  double inverse;
  double log_hi;
  double log_lo;
  double unused;
};

struct LogTable {
  LogBin bins[kBins];
  double ln2_hi;  // ln 2 with its low bits cleared, so k*ln2_hi is exact
  double ln2_lo;
};

LogTable make_table() {
  LogTable t{};
  for (int i = 0; i < kBins; ++i) {
    // Bins below 64 cover [0.75, 1) in steps of 2^-8, the rest [1, 1.5) in
    // steps of 2^-7.
    double centre = i < 64 ? 0.75 + (i + 0.5) * 0x1p-8 : 1.0 + (i - 64 + 0.5) * 0x1p-7;
    if (i == 63 || i == 64) centre = 1.0;
    LogBin& bin = t.bins[i];
    bin.inverse = 1.0 / centre;
    const long double l = -std::log(static_cast<long double>(bin.inverse));
    bin.log_hi = static_cast<double>(l);
    bin.log_lo = static_cast<double>(l - static_cast<long double>(bin.log_hi));
  }
  const long double ln2 = std::log(2.0L);
  std::uint64_t bits = 0;
  const double ln2_d = static_cast<double>(ln2);
  std::memcpy(&bits, &ln2_d, sizeof bits);
  bits &= ~((std::uint64_t{1} << 16) - 1);  // 37 significant bits: k*ln2_hi exact for |k| < 2^16
  std::memcpy(&t.ln2_hi, &bits, sizeof bits);
  t.ln2_lo = static_cast<double>(ln2 - static_cast<long double>(t.ln2_hi));
  return t;
}

__attribute__((target("avx2,fma"))) inline __m256d two_sum_error(__m256d a, __m256d b, __m256d s) {
  const __m256d bb = _mm256_sub_pd(s, a);
  const __m256d aa = _mm256_sub_pd(s, bb);
  return _mm256_add_pd(_mm256_sub_pd(a, aa), _mm256_sub_pd(b, bb));
}

// Four logarithms; `sure` gets the lanes whose result is certainly the
// library's.
__attribute__((target("avx2,fma"))) inline __m256d log4(const LogTable& t, __m256d x, int& sure) {
  const __m256i bits = _mm256_castpd_si256(x);
  const __m256i off = _mm256_set1_epi64x(0x3FE8000000000000);  // 0.75
  const __m256i tmp = _mm256_sub_epi64(bits, off);
  const __m256i exp_field = _mm256_and_si256(tmp, _mm256_set1_epi64x(static_cast<long long>(0xFFF0000000000000ULL)));
  const __m256i idx = _mm256_and_si256(_mm256_srli_epi64(tmp, 45), _mm256_set1_epi64x(kBins - 1));
  const __m256d z = _mm256_castsi256_pd(_mm256_sub_epi64(bits, exp_field));
  // k as a double: tmp's top 12 bits hold k in two's complement; flipping
  // the sign bit turns them into k + 2048, which the 2^52 trick converts.
  const __m256i biased = _mm256_srli_epi64(
      _mm256_xor_si256(tmp, _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL))), 52);
  const __m256d two52 = _mm256_set1_pd(0x1p52);
  const __m256d k = _mm256_sub_pd(
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(biased, _mm256_castpd_si256(two52))), two52),
      _mm256_set1_pd(2048.0));

  // The four bins' rows, transposed into columns (row loads and shuffles
  // beat gather instructions, which are slow on many processors).
  alignas(32) std::uint64_t at[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), idx);
  const __m256d row0 = _mm256_load_pd(&t.bins[at[0]].inverse);
  const __m256d row1 = _mm256_load_pd(&t.bins[at[1]].inverse);
  const __m256d row2 = _mm256_load_pd(&t.bins[at[2]].inverse);
  const __m256d row3 = _mm256_load_pd(&t.bins[at[3]].inverse);
  const __m256d t01_lo = _mm256_unpacklo_pd(row0, row1);  // inv0 inv1 | lo0 lo1
  const __m256d t01_hi = _mm256_unpackhi_pd(row0, row1);  // hi0 hi1 | -
  const __m256d t23_lo = _mm256_unpacklo_pd(row2, row3);
  const __m256d t23_hi = _mm256_unpackhi_pd(row2, row3);
  const __m256d inv = _mm256_permute2f128_pd(t01_lo, t23_lo, 0x20);
  const __m256d l_lo = _mm256_permute2f128_pd(t01_lo, t23_lo, 0x31);
  const __m256d l_hi = _mm256_permute2f128_pd(t01_hi, t23_hi, 0x20);

  // r = z*inv - 1 exactly as r1 + p_lo (p_hi - 1 is exact: p_hi is within
  // 2^-7 of 1).
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d p_hi = _mm256_mul_pd(z, inv);
  const __m256d p_lo = _mm256_fmsub_pd(z, inv, p_hi);
  const __m256d r1 = _mm256_sub_pd(p_hi, one);
  const __m256d r = _mm256_add_pd(r1, p_lo);

  // ln(1 + r) - r = r^2 * (-1/2 + r/3 - r^2/4 + ... - r^8/10).
  __m256d p = _mm256_set1_pd(-1.0 / 10.0);
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 9.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(-1.0 / 8.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 7.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(-1.0 / 6.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 5.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(-1.0 / 4.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 3.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(-0.5));
  const __m256d tail = _mm256_mul_pd(_mm256_mul_pd(r, r), p);

  // hi: k*ln2_hi (exact) + l_hi + r1 with both rounding errors kept;
  // k*ln2_hi dominates l_hi whenever k != 0, so the first sum needs no
  // magnitude test.
  const __m256d a = _mm256_mul_pd(k, _mm256_set1_pd(t.ln2_hi));
  const __m256d s1 = _mm256_add_pd(a, l_hi);
  const __m256d e1 = _mm256_sub_pd(l_hi, _mm256_sub_pd(s1, a));
  const __m256d s2 = _mm256_add_pd(s1, r1);
  const __m256d e2 = two_sum_error(s1, r1, s2);
  __m256d lo = _mm256_add_pd(p_lo, e1);
  lo = _mm256_add_pd(lo, e2);
  lo = _mm256_add_pd(lo, _mm256_mul_pd(k, _mm256_set1_pd(t.ln2_lo)));
  lo = _mm256_add_pd(lo, l_lo);
  lo = _mm256_add_pd(lo, tail);

  const __m256d y = _mm256_add_pd(s2, lo);
  const __m256d discarded = _mm256_sub_pd(lo, _mm256_sub_pd(y, s2));

  // Units in the last place of y: 2^(exponent - 52). A y whose mantissa is
  // all zeros (a power of two, or 0) has a closer neighbour below; such
  // lanes are left to the library.
  const __m256i y_bits = _mm256_castpd_si256(y);
  const __m256i exp_mask = _mm256_set1_epi64x(0x7FF0000000000000);
  const __m256i y_exp = _mm256_and_si256(y_bits, exp_mask);
  const __m256d ulp = _mm256_castsi256_pd(_mm256_sub_epi64(y_exp, _mm256_set1_epi64x(52LL << 52)));
  const __m256i mant = _mm256_andnot_si256(_mm256_or_si256(exp_mask, _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL))), y_bits);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m256d close = _mm256_cmp_pd(_mm256_and_pd(discarded, abs_mask),
                                      _mm256_mul_pd(ulp, _mm256_set1_pd(0.4)), _CMP_LE_OQ);
  const __m256d mant_nonzero = _mm256_castsi256_pd(
      _mm256_xor_si256(_mm256_cmpeq_epi64(mant, _mm256_setzero_si256()), _mm256_set1_epi64x(-1)));
  const __m256d normal_in = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(DBL_MIN), _CMP_GE_OQ),
                                          _mm256_cmp_pd(x, _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ));
  // y's exponent must leave room for the ulp subtraction (|y| >= 2^-970).
  const __m256d exp_room = _mm256_castsi256_pd(_mm256_cmpgt_epi64(y_exp, _mm256_set1_epi64x(53LL << 52)));
  sure = _mm256_movemask_pd(_mm256_and_pd(_mm256_and_pd(close, mant_nonzero), _mm256_and_pd(normal_in, exp_room)));
  return y;
}

__attribute__((target("avx2,fma"))) void log_vector(const LogTable& t, double* x, std::size_t count) {
  // Lanes left to the library, collected so that the vector loop has no
  // unpredictable branch.
  std::uint32_t pending[64];
  std::size_t i = 0;
  while (i < count) {
    const std::size_t chunk_end = count - i > 64 ? i + 64 : count;
    std::size_t n_pending = 0;
    double original[64];
    for (std::size_t j = i; j < chunk_end; j += 4) {
      const __m256d v = _mm256_loadu_pd(x + j);  // may read padding past count
      _mm256_storeu_pd(original + (j - i), v);
      int sure = 0;
      const __m256d y = log4(t, v, sure);
      _mm256_storeu_pd(x + j, y);
      for (int lane = 0; lane < 4; ++lane) {
        pending[n_pending] = static_cast<std::uint32_t>(j - i + static_cast<std::size_t>(lane));
        n_pending += (sure >> lane) & 1 ? 0 : 1;
      }
    }
    for (std::size_t q = 0; q < n_pending; ++q) {
      const std::size_t at = i + pending[q];
      if (at < chunk_end) x[at] = std::log(original[pending[q]]);
    }
    i = chunk_end;
  }
}

bool cpu_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Compares the vector path with std::log on inputs that reach every bin,
// both sides of 1 and of each power of two, the extremes of the range and
// random values over many binades.
bool vector_log_agrees(const LogTable& t) {
  std::vector<double> inputs;
  for (double v : {1.0, DBL_MIN, DBL_MAX, 2.220446049250313e-10, 0.75, 1.5, 2.0, 0.5, 3.0}) {
    inputs.push_back(v);
    inputs.push_back(std::nextafter(v, 0.0));
    inputs.push_back(std::nextafter(v, INFINITY));
  }
  for (int i = 0; i < 256; ++i) inputs.push_back(0.75 + i * 0x1p-9 + 0x1p-12);
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> unit(0.5, 2.0);
  std::uniform_int_distribution<int> binade(-40, 40);
  for (int i = 0; i < 4096; ++i) inputs.push_back(std::ldexp(unit(rng), binade(rng)));
  for (int i = 0; i < 1024; ++i) inputs.push_back(1.0 + (unit(rng) - 1.25) * 0x1p-20);
  const std::size_t count = inputs.size();
  std::vector<double> work(inputs);
  work.resize(count + 4, 1.0);
  log_vector(t, work.data(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const double expected = std::log(inputs[i]);
    if (std::memcmp(&expected, &work[i], sizeof expected) != 0) return false;
  }
  return true;
}

const LogTable* vector_log_table() {
  static const LogTable table = make_table();
  static const bool usable = std::numeric_limits<long double>::digits >= 64 && cpu_has_avx2_fma() &&
                             vector_log_agrees(table);
  return usable ? &table : nullptr;
}

#endif

}  // namespace

void log_batch(double* x, std::size_t count) {
#ifdef LUNOR_VECTOR_LOG
  if (const LogTable* table = vector_log_table()) {
    log_vector(*table, x, count);
    return;
  }
#endif
  log_each(x, count);
}

bool log_batch_is_vectorised() {
#ifdef LUNOR_VECTOR_LOG
  return vector_log_table() != nullptr;
#else
  return false;
#endif
}

}  // namespace lunor::partition
