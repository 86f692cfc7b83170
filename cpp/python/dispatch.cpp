#include "dispatch.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "core/execution_context.hpp"
#include "core/text.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/l2.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "offline/dynp.hpp"
#include "offline/binseg.hpp"
#include "offline/fpop.hpp"
#include "offline/pelt.hpp"

namespace lunor::py {

namespace {

// ---- the cost model behind each PyCostModel -------------------------------------

template <PyCostModel C>
struct CostOf;
template <>
struct CostOf<PyCostModel::Cosine> {
  using type = CostCosine;
};
template <>
struct CostOf<PyCostModel::L1Median> {
  using type = CostL1Median;
};
template <>
struct CostOf<PyCostModel::L2> {
  using type = CostL2Mean;
};
template <>
struct CostOf<PyCostModel::Normal> {
  using type = CostNormalMeanVar;
};
template <>
struct CostOf<PyCostModel::NormalFullCov> {
  using type = CostNormalFullCov;
};
template <>
struct CostOf<PyCostModel::Rank> {
  using type = CostRank;
};

// ---- one run per detector kind --------------------------------------------------

using Outcome = Result<OfflineChangePointResult>;

// Every explicit-option run checks for cancellation and time every 1000
// iterations.
constexpr std::uint64_t kCancelCheckEvery = 1000;

// params_per_segment 2: the cost model's own effective-parameter count.
template <class Cost>
Outcome run_pelt(Stopping stopping, ReproMode repro, const TimeSeriesView& view, const ExecutionContext& ctx) {
  PeltConfig config{std::move(stopping), 2, kCancelCheckEvery};
  LUNOR_TRY(config.validate());
  const Pelt<Cost> detector{std::move(config), Cost(repro)};
  return detector.detect(view, ctx);
}

Outcome run_fpop(Stopping stopping, ReproMode repro, const TimeSeriesView& view, const ExecutionContext& ctx) {
  LUNOR_ASSIGN(const Fpop detector, Fpop::create(FpopConfig{std::move(stopping), 2, kCancelCheckEvery}, repro));
  return detector.detect(view, ctx);
}

template <class Cost>
Outcome run_segneigh(Stopping stopping, ReproMode repro, const TimeSeriesView& view, const ExecutionContext& ctx) {
  DynpConfig config{std::move(stopping), kCancelCheckEvery};
  LUNOR_TRY(config.validate());
  const Dynp<Cost> detector{std::move(config), Cost(repro)};
  return detector.detect(view, ctx);
}

// params_per_segment 0 (the model's own default) for the two normal costs,
// 2 (d times 2) for the others, cosine included.
template <class Cost, PyCostModel C>
Outcome run_binseg(Stopping stopping, ReproMode repro, const TimeSeriesView& view, const ExecutionContext& ctx) {
  constexpr std::uint64_t params =
      (C == PyCostModel::Normal || C == PyCostModel::NormalFullCov) ? 0 : 2;
  BinSegConfig config{std::move(stopping), params, kCancelCheckEvery};
  LUNOR_TRY(config.validate());
  const BinSeg<Cost> detector{std::move(config), Cost(repro)};
  return detector.detect(view, ctx);
}

template <OfflineDetectorKind K, PyCostModel C>
Outcome run_instance(Stopping stopping, ReproMode repro, const TimeSeriesView& view, const ExecutionContext& ctx) {
  using Cost = typename CostOf<C>::type;
  if constexpr (K == OfflineDetectorKind::Fpop && C != PyCostModel::L2) {
    // Answered before any check: the stopping is dropped unread.
    return LunorError::invalid_input("detector='fpop' requires cost='l2'");
  } else if constexpr (K == OfflineDetectorKind::Pelt) {
    return run_pelt<Cost>(std::move(stopping), repro, view, ctx);
  } else if constexpr (K == OfflineDetectorKind::BinSeg) {
    return run_binseg<Cost, C>(std::move(stopping), repro, view, ctx);
  } else if constexpr (K == OfflineDetectorKind::Fpop) {
    return run_fpop(std::move(stopping), repro, view, ctx);
  } else if constexpr (K == OfflineDetectorKind::SegNeigh) {
    return run_segneigh<Cost>(std::move(stopping), repro, view, ctx);
  } else {
    static_assert(K != K, "a detector kind without a run");
  }
}

// ---- the table ---------------------------------------------------------------------

using Runner = Outcome (*)(Stopping, ReproMode, const TimeSeriesView&, const ExecutionContext&);

template <std::size_t... I>
constexpr std::array<Runner, sizeof...(I)> make_table(std::index_sequence<I...>) {
  return {&run_instance<static_cast<OfflineDetectorKind>(I / kPyCostModelCount),
                        static_cast<PyCostModel>(I % kPyCostModelCount)>...};
}

// Row by detector kind, column by cost model: one compiled instance per pair.
constexpr auto kRunners = make_table(std::make_index_sequence<kOfflineDetectorKindCount * kPyCostModelCount>{});

}  // namespace

Result<OfflineChangePointResult> detect_with_view(OfflineDetectorKind kind, PyCostModel cost,
                                                  const TimeSeriesView& view, const Constraints& constraints,
                                                  Stopping stopping, ReproMode repro) {
  const ExecutionContext ctx(constraints, repro, BudgetMode::HardFail);
  const std::size_t slot =
      static_cast<std::size_t>(kind) * kPyCostModelCount + static_cast<std::size_t>(cost);
  if (slot >= kRunners.size()) invariant_failure("detect_with_view: detector kind or cost model out of range");
  return kRunners[slot](std::move(stopping), repro, view, ctx);
}

Result<OfflineChangePointResult> detect_with_spec(OfflineDetectorKind kind, PyCostModel cost,
                                                  const OwnedSeries& series, const Constraints& constraints,
                                                  Stopping stopping, ReproMode repro) {
  LUNOR_ASSIGN(const TimeSeriesView view, series.view());
  return detect_with_view(kind, cost, view, constraints, std::move(stopping), repro);
}

std::string preprocess_note(const StepReport& report) {
  if (report.params.empty()) return text::format("preprocess:{} applied", report.step);
  std::string joined;
  for (std::size_t i = 0; i < report.params.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += report.params[i];
  }
  return text::format("preprocess:{} {}", report.step, joined);
}

Result<ExplicitRun> run_explicit(const OwnedSeries& series, const PreprocessPipeline* preprocess,
                                 OfflineDetectorKind kind, PyCostModel cost, const Constraints& constraints,
                                 Stopping stopping, ReproMode repro) {
  LUNOR_ASSIGN(const TimeSeriesView view, series.view());
  if (preprocess == nullptr) {
    LUNOR_ASSIGN(OfflineChangePointResult result,
                 detect_with_view(kind, cost, view, constraints, std::move(stopping), repro));
    return ExplicitRun{std::move(result), {}};
  }
  LUNOR_ASSIGN(const PreprocessedSeries prepared, preprocess->apply(view));
  std::vector<std::string> notes;
  notes.reserve(prepared.report.size());
  for (const StepReport& report : prepared.report) notes.push_back(preprocess_note(report));
  // The preprocessed view borrows `prepared`, which outlives the detection.
  LUNOR_ASSIGN(const TimeSeriesView prepared_view, prepared.as_view());
  LUNOR_ASSIGN(OfflineChangePointResult result,
               detect_with_view(kind, cost, prepared_view, constraints, std::move(stopping), repro));
  return ExplicitRun{std::move(result), std::move(notes)};
}

}  // namespace lunor::py
