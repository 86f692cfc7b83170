/*
 * Sends an offline detection to one function in a table, with one compiled function for each pair
 * of detector configuration and cost kind. A slot is the detector's variant index times the
 * cost-kind count plus the cost kind. run_cell turns a slot back into the configuration type and
 * cost kind. run_pair then builds the cost model from the settings and runs the detector, or
 * creates FPOP from its configuration and repro mode.
 */
#include "offline/engine.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "offline/binseg.hpp"
#include "offline/dynp.hpp"
#include "offline/fpop.hpp"
#include "offline/pelt.hpp"
#include "offline/wbs.hpp"

namespace lunor {

namespace {

using Outcome = Result<OfflineChangePointResult>;

// The detector a configuration type configures, over the cost model Cost.
template <class Config, class Cost>
struct DetectorFor;
template <class Cost>
struct DetectorFor<PeltConfig, Cost> {
  using type = Pelt<Cost>;
};
template <class Cost>
struct DetectorFor<BinSegConfig, Cost> {
  using type = BinSeg<Cost>;
};
template <class Cost>
struct DetectorFor<WbsConfig, Cost> {
  using type = Wbs<Cost>;
};
template <class Cost>
struct DetectorFor<DynpConfig, Cost> {
  using type = Dynp<Cost>;
};

template <class Config, OfflineCostKind K>
Outcome run_pair(const Config& config, const CostSettings& settings, const TimeSeriesView& view,
                 const ExecutionContext& ctx) {
  using Traits = CostKindTraits<K>;
  // FPOP builds its own L2 mean model, so DetectorFor has no entry for it and only its L2 cell
  // runs a detector.
  if constexpr (std::is_same_v<Config, FpopConfig>) {
    if constexpr (K != OfflineCostKind::L2) {
      // This fails before FpopConfig is validated.
      return LunorError::invalid_input("detector=fpop requires cost=l2");
    } else {
      LUNOR_ASSIGN(const Fpop detector, Fpop::create(config, settings.repro_mode));
      return detector.detect(view, ctx);
    }
  } else {
    const typename DetectorFor<Config, typename Traits::type>::type detector{config, Traits::make(settings)};
    return detector.detect(view, ctx);
  }
}

template <std::size_t D, std::size_t C>
Outcome run_cell(const OfflineDetectorConfig& detector, const CostSettings& settings, const TimeSeriesView& view,
                 const ExecutionContext& ctx) {
  return run_pair<std::variant_alternative_t<D, OfflineDetectorConfig>, static_cast<OfflineCostKind>(C)>(
      std::get<D>(detector), settings, view, ctx);
}

using Runner = Outcome (*)(const OfflineDetectorConfig&, const CostSettings&, const TimeSeriesView&,
                           const ExecutionContext&);

template <std::size_t... I>
constexpr std::array<Runner, sizeof...(I)> make_table(std::index_sequence<I...>) {
  return {&run_cell<I / kOfflineCostKindCount, I % kOfflineCostKindCount>...};
}

// Row by detector, column by cost kind: one compiled instance per pair.
constexpr auto kRunners = make_table(std::make_index_sequence<kOfflineDetectorCount * kOfflineCostKindCount>{});

}  // namespace

Result<OfflineChangePointResult> run_offline_detection(const OfflineDetectorConfig& detector, OfflineCostKind cost,
                                                       const CostSettings& settings, const TimeSeriesView& view,
                                                       const ExecutionContext& ctx) {
  const std::size_t slot = detector.index() * kOfflineCostKindCount + static_cast<std::size_t>(cost);
  // A cost value past the enum's range, or a valueless variant (whose index() is variant_npos),
  // lands past the table's end and stops here.
  if (slot >= kRunners.size()) invariant_failure("run_offline_detection: detector or cost kind out of range");
  return kRunners[slot](detector, settings, view, ctx);
}

}  // namespace lunor
