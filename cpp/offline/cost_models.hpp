// The eight cost models every offline detector is compiled for, named by one
// kind each, and how a model of a kind is built from the run's settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/repro.hpp"
#include "costs/ar.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/l2.hpp"
#include "costs/nig.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"

namespace lunor {

// Expands to X<Cost>; for every cost model, in the order of OfflineCostKind.
#define LUNOR_FOR_EACH_COST_MODEL(X) \
  X<CostAR>;                         \
  X<CostCosine>;                     \
  X<CostL1Median>;                   \
  X<CostL2Mean>;                     \
  X<CostNormalMeanVar>;              \
  X<CostNormalFullCov>;              \
  X<CostNIGMarginal>;                \
  X<CostRank>;

enum class OfflineCostKind : std::uint8_t { Ar, Cosine, L1Median, L2, Normal, NormalFullCov, Nig, Rank };
inline constexpr std::size_t kOfflineCostKindCount = 8;

// What a cost model is built with besides its kind.
struct CostSettings {
  ReproMode repro_mode = ReproMode::Balanced;
  NIGPrior nig_prior{0.0, 0.01, 1.0, 1.0};
  std::uint64_t ar_order = 1;
};

template <OfflineCostKind K>
struct CostKindTraits;
template <>
struct CostKindTraits<OfflineCostKind::Ar> {
  using type = CostAR;
  static CostAR make(const CostSettings& s) { return CostAR(s.ar_order, s.repro_mode); }
};
template <>
struct CostKindTraits<OfflineCostKind::Nig> {
  using type = CostNIGMarginal;
  static CostNIGMarginal make(const CostSettings& s) { return CostNIGMarginal(s.nig_prior, s.repro_mode); }
};
// The models built from the repro mode alone.
template <class Cost>
struct ReproBuiltCost {
  using type = Cost;
  static Cost make(const CostSettings& s) { return Cost(s.repro_mode); }
};
template <>
struct CostKindTraits<OfflineCostKind::Cosine> : ReproBuiltCost<CostCosine> {};
template <>
struct CostKindTraits<OfflineCostKind::L1Median> : ReproBuiltCost<CostL1Median> {};
template <>
struct CostKindTraits<OfflineCostKind::L2> : ReproBuiltCost<CostL2Mean> {};
template <>
struct CostKindTraits<OfflineCostKind::Normal> : ReproBuiltCost<CostNormalMeanVar> {};
template <>
struct CostKindTraits<OfflineCostKind::NormalFullCov> : ReproBuiltCost<CostNormalFullCov> {};
template <>
struct CostKindTraits<OfflineCostKind::Rank> : ReproBuiltCost<CostRank> {};

}  // namespace lunor
