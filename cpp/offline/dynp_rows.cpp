/*
 * Picks the L2 start-scan kernel by lane count. On x86-64 with a GCC-compatible compiler it probes
 * the processor at run time and offers 8 lanes with AVX-512F and 4 with AVX2; 2 lanes are offered
 * everywhere. scan_l2_starts runs the widest lane count found, and scan_l2_starts_with runs any
 * given width.
 */
#include "offline/dynp_rows.hpp"

#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#define LUNOR_X86_DISPATCH 1
#include <immintrin.h>
#endif

namespace lunor::dynp {

namespace {
// The widths file brings in the kernels named by this macro as the baseline, wide and widest
// namespaces used below; the macro is undefined straight after.
#define LUNOR_VECTOR_KERNELS "offline/dynp_row_kernels.inc"
#include "offline/vector_widths.inc"
#undef LUNOR_VECTOR_KERNELS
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
  // Any other lane count, including 8 or 4 without x86 dispatch, runs the baseline kernel.
  return baseline::scan(columns, previous, lo, hi, end, best, evaluated);
}

bool scan_l2_starts(const L2EndpointColumns& columns, const double* previous, std::size_t lo, std::size_t hi,
                    const L2SegmentEnd& end, RowBest& best, std::uint64_t& evaluated) {
  // The processor is probed on the first call only; front() always has an entry, since 2 is always
  // appended.
  static const std::size_t widest = supported_l2_scan_lanes().front();
  return scan_l2_starts_with(widest, columns, previous, lo, hi, end, best, evaluated);
}

}  // namespace lunor::dynp
