/*
 * Maps the binding's detector and cost enums to engine configurations and cost kinds, then runs an
 * offline detection. run_explicit makes the view, optionally preprocesses it, and collects one
 * note per step before handing off to detect_with_view. Every failure comes back as a Result
 * error, and no Python object is involved.
 */
#include "dispatch.hpp"

#include <utility>

#include "core/execution_context.hpp"
#include "core/text.hpp"
#include "offline/engine.hpp"

namespace lunor::py {

namespace {

// Each named model maps to the engine kind of the same name. Rank breaks to the return after the
// switch, which also covers any value outside the enumerators.
OfflineCostKind cost_kind(PyCostModel cost) {
  switch (cost) {
    case PyCostModel::Cosine:
      return OfflineCostKind::Cosine;
    case PyCostModel::L1Median:
      return OfflineCostKind::L1Median;
    case PyCostModel::L2:
      return OfflineCostKind::L2;
    case PyCostModel::Normal:
      return OfflineCostKind::Normal;
    case PyCostModel::NormalFullCov:
      return OfflineCostKind::NormalFullCov;
    case PyCostModel::Rank:
      break;
  }
  return OfflineCostKind::Rank;
}

// Every explicit-option run checks for cancellation and time every 1000
// iterations.
constexpr std::uint64_t kCancelCheckEvery = 1000;

// The configuration the explicit options give each detector: params_per_segment
// 2 (the model's own count) for PELT and FPOP; for BinSeg 0 (the model's own
// count) with the two normal costs and 2 (d times 2) with the others.
OfflineDetectorConfig explicit_config(OfflineDetectorKind kind, PyCostModel cost, Stopping stopping) {
  // SegNeigh breaks out to the DynpConfig return, which takes no params-per-segment value.
  switch (kind) {
    case OfflineDetectorKind::Pelt:
      return PeltConfig{std::move(stopping), 2, kCancelCheckEvery};
    case OfflineDetectorKind::BinSeg: {
      // For example, cost Normal or NormalFullCov gives BinSeg 0, while L2 gives 2.
      const bool normal = cost == PyCostModel::Normal || cost == PyCostModel::NormalFullCov;
      return BinSegConfig{std::move(stopping), normal ? 0u : 2u, kCancelCheckEvery};
    }
    case OfflineDetectorKind::Fpop:
      return FpopConfig{std::move(stopping), 2, kCancelCheckEvery};
    case OfflineDetectorKind::SegNeigh:
      break;
  }
  return DynpConfig{std::move(stopping), kCancelCheckEvery};
}

}  // namespace

Result<OfflineChangePointResult> detect_with_view(OfflineDetectorKind kind, PyCostModel cost,
                                                  const TimeSeriesView& view, const Constraints& constraints,
                                                  Stopping stopping, ReproMode repro) {
  // Answered before any check: the stopping is dropped unread.
  if (kind == OfflineDetectorKind::Fpop && cost != PyCostModel::L2) {
    // This returns before any ExecutionContext is built, so the FPOP-with-non-L2 error wins over
    // any constraint or stopping problem.
    return LunorError::invalid_input("detector='fpop' requires cost='l2'");
  }
  // HardFail is fixed here, so explicit-option runs never choose a softer budget mode.
  const ExecutionContext ctx(constraints, repro, BudgetMode::HardFail);
  return run_offline_detection(explicit_config(kind, cost, std::move(stopping)), cost_kind(cost),
                               CostSettings{repro}, view, ctx);
}

Result<OfflineChangePointResult> detect_with_spec(OfflineDetectorKind kind, PyCostModel cost,
                                                  const OwnedSeries& series, const Constraints& constraints,
                                                  Stopping stopping, ReproMode repro) {
  // A failure to make the view is returned at once, and the stopping is then dropped unread.
  LUNOR_ASSIGN(const TimeSeriesView view, series.view());
  return detect_with_view(kind, cost, view, constraints, std::move(stopping), repro);
}

std::string preprocess_note(const StepReport& report) {
  // For example, step "s" with params {"a=1","b=2"} gives "preprocess:s a=1; b=2", and with no
  // params gives "preprocess:s applied".
  if (report.params.empty()) return text::format("preprocess:{} applied", report.step);
  return text::format("preprocess:{} {}", report.step, text::join(report.params, "; "));
}

Result<ExplicitRun> run_explicit(const OwnedSeries& series, const PreprocessPipeline* preprocess,
                                 OfflineDetectorKind kind, PyCostModel cost, const Constraints& constraints,
                                 Stopping stopping, ReproMode repro) {
  LUNOR_ASSIGN(const TimeSeriesView view, series.view());
  // Without preprocessing, the run carries an empty note list.
  if (preprocess == nullptr) {
    LUNOR_ASSIGN(OfflineChangePointResult result,
                 detect_with_view(kind, cost, view, constraints, std::move(stopping), repro));
    return ExplicitRun{std::move(result), {}};
  }
  // If apply fails, its error is returned; notes are built only after it succeeds, and a later
  // detection failure discards them.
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
