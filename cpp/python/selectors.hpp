// The two choices that pick an offline detector instance: the search method
// and the cost model. Plain values, usable without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lunor::py {

// The offline search methods of the explicit options, in their fixed order;
// SegNeigh runs the Dynp detector.
enum class OfflineDetectorKind : std::uint8_t { Pelt, BinSeg, Fpop, SegNeigh };
inline constexpr std::size_t kOfflineDetectorKindCount = 4;

// The six cost models the explicit options offer, in their fixed order.
enum class PyCostModel : std::uint8_t { Cosine, L1Median, L2, Normal, NormalFullCov, Rank };
inline constexpr std::size_t kPyCostModelCount = 6;

// "cosine", "l1_median", "l2", "normal", "normal_full_cov", "rank".
constexpr std::string_view cost_model_canonical_name(PyCostModel model) noexcept {
  switch (model) {
    case PyCostModel::Cosine:
      return "cosine";
    case PyCostModel::L1Median:
      return "l1_median";
    case PyCostModel::L2:
      return "l2";
    case PyCostModel::Normal:
      return "normal";
    case PyCostModel::NormalFullCov:
      return "normal_full_cov";
    case PyCostModel::Rank:
      break;
  }
  return "rank";
}

// "pelt", "binseg", "fpop", "segneigh".
constexpr std::string_view detector_kind_name(OfflineDetectorKind kind) noexcept {
  switch (kind) {
    case OfflineDetectorKind::Pelt:
      return "pelt";
    case OfflineDetectorKind::BinSeg:
      return "binseg";
    case OfflineDetectorKind::Fpop:
      return "fpop";
    case OfflineDetectorKind::SegNeigh:
      break;
  }
  return "segneigh";
}

}  // namespace lunor::py
