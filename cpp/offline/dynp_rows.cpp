#include "offline/dynp_rows.hpp"

#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#define LUNOR_X86_DISPATCH 1
#include <immintrin.h>
#endif

// The wide loops pass vectors wider than the baseline registers between
// inlined helpers only; no call with such a vector crosses an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lunor::dynp {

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
#include "offline/dynp_row_kernels.inc"
}  // namespace baseline

#ifdef LUNOR_X86_DISPATCH
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
// Four lanes where the processor has 256-bit registers.
namespace wide {
using Vec = double __attribute__((vector_size(32)));
inline bool any_set(decltype(Vec{} < Vec{}) mask) {
  __m256d bits;
  std::memcpy(&bits, &mask, sizeof bits);
  return _mm256_movemask_pd(bits) != 0;
}
#include "offline/dynp_row_kernels.inc"
}  // namespace wide
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
// Eight lanes where the processor has 512-bit registers.
namespace widest {
using Vec = double __attribute__((vector_size(64)));
inline bool any_set(decltype(Vec{} < Vec{}) mask) {
  __m512i bits;
  std::memcpy(&bits, &mask, sizeof bits);
  return _mm512_test_epi64_mask(bits, bits) != 0;
}
#include "offline/dynp_row_kernels.inc"
}  // namespace widest
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif

}  // namespace

std::vector<std::size_t> supported_l2_scan_lanes() {
  std::vector<std::size_t> lanes;
#ifdef LUNOR_X86_DISPATCH
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) lanes.push_back(8);
  if (__builtin_cpu_supports("avx2")) lanes.push_back(4);
#endif
  lanes.push_back(2);
  return lanes;
}

bool scan_l2_starts_with(std::size_t lanes, const L2EndpointColumns& columns, const double* previous,
                         std::size_t lo, std::size_t hi, const L2SegmentEnd& end, RowBest& best,
                         std::uint64_t& evaluated) {
#ifdef LUNOR_X86_DISPATCH
  if (lanes == 8) return widest::scan(columns, previous, lo, hi, end, best, evaluated);
  if (lanes == 4) return wide::scan(columns, previous, lo, hi, end, best, evaluated);
#endif
  return baseline::scan(columns, previous, lo, hi, end, best, evaluated);
}

bool scan_l2_starts(const L2EndpointColumns& columns, const double* previous, std::size_t lo, std::size_t hi,
                    const L2SegmentEnd& end, RowBest& best, std::uint64_t& evaluated) {
  static const std::size_t widest = supported_l2_scan_lanes().front();
  return scan_l2_starts_with(widest, columns, previous, lo, hi, end, best, evaluated);
}

}  // namespace lunor::dynp
