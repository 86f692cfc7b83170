#include "pipeline/recommendation.hpp"

#include <utility>
#include <variant>

#include "core/execution_context.hpp"

namespace lunor::recommendation {

namespace {

// The engine's kind of a concrete cost; None never reaches here.
OfflineCostKind offline_cost_kind(CostConfig cost) {
  switch (cost) {
    case CostConfig::Ar:
      return OfflineCostKind::Ar;
    case CostConfig::Cosine:
      return OfflineCostKind::Cosine;
    case CostConfig::L1Median:
      return OfflineCostKind::L1Median;
    case CostConfig::L2:
      return OfflineCostKind::L2;
    case CostConfig::Normal:
      return OfflineCostKind::Normal;
    case CostConfig::NormalFullCov:
      return OfflineCostKind::NormalFullCov;
    case CostConfig::Nig:
      return OfflineCostKind::Nig;
    case CostConfig::Rank:
      return OfflineCostKind::Rank;
    case CostConfig::None:
      break;
  }
  invariant_failure("offline pipeline without a concrete cost");
}

}  // namespace

Result<OfflineChangePointResult> execute_pipeline_with_repro_mode(const TimeSeriesView& view,
                                                                  const PipelineSpec& spec, ReproMode repro) {
  if (std::holds_alternative<OnlineDetectorChoice>(spec.detector)) {
    return LunorError::invalid_input("execute_pipeline only supports offline pipelines; received online pipeline");
  }
  return run_offline_pipeline(view, spec, repro);
}

Result<OfflineChangePointResult> run_offline_pipeline(const TimeSeriesView& view, const PipelineSpec& spec,
                                                      ReproMode repro) {
  LUNOR_ASSIGN(const PipelineConfig config, spec.to_pipeline_config());
  if (!spec.preprocess) return run_offline_pipeline_with_config(view, config, repro);
  LUNOR_ASSIGN(const PreprocessPipeline steps, PreprocessPipeline::create(*spec.preprocess));
  LUNOR_ASSIGN(const PreprocessedSeries prepared, steps.apply(view));
  // The preprocessed view borrows `prepared`, which outlives the run. Its
  // step reports stay here: a pipeline result carries no preprocessing notes.
  LUNOR_ASSIGN(const TimeSeriesView prepared_view, prepared.as_view());
  return run_offline_pipeline_with_config(prepared_view, config, repro);
}

Result<OfflineChangePointResult> run_offline_pipeline_with_config(const TimeSeriesView& view,
                                                                  const PipelineConfig& config, ReproMode repro) {
  const auto* offline = std::get_if<OfflinePipelineConfig>(&config);
  if (offline == nullptr) {
    return LunorError::invalid_input("offline pipeline execution requires an offline detector configuration");
  }
  // Checked here so a bad constraint is reported before any detector
  // configuration (the length-free checks come first); every detector
  // validates them again itself. Only the checks count: the grid is not listed.
  LUNOR_TRY(validate_constraints(offline->constraints, view.n(), GridListing::Described));
  // A view that allows missing cells but has none runs as a view that
  // refuses them: no cost model accepts the Ignore policy.
  std::optional<TimeSeriesView> strict;
  if (view.missing_policy() == MissingPolicy::Ignore && view.effective_missing_count() == 0) {
    LUNOR_ASSIGN(TimeSeriesView rebuilt, TimeSeriesView::create(view.values(), view.n(), view.d(), view.layout(),
                                                                 view.missing_mask(), view.time(),
                                                                 MissingPolicy::Error));
    strict.emplace(std::move(rebuilt));
  }
  const TimeSeriesView& run_view = strict ? *strict : view;
  const ExecutionContext ctx(offline->constraints, repro, BudgetMode::HardFail);
  // The run entry refuses FPOP over any cost but L2 before it checks the
  // configuration, and builds the NIG cost with its prior and AR with order 1.
  const CostSettings settings{repro, NIGPrior{0.0, 0.01, 1.0, 1.0}, 1};
  return run_offline_detection(offline->detector, offline_cost_kind(offline->cost), settings, run_view, ctx);
}

}  // namespace lunor::recommendation
