#include "offline/fpop.hpp"

#include "offline/partition_detect.hpp"

namespace lunor {

namespace fpop {

namespace {

constexpr partition::RoutineNames kRoutineNames{"run_fpop_penalized", "run_fpop_penalty_path"};

constexpr partition::DetectorTexts kDetectorTexts{
    "fpop",
    "FPOP",
    "kernel=exact_optimal_partitioning_l2",
    {"offline.fpop.cost_evals", "offline.fpop.candidates_considered", "offline.fpop.candidates_pruned",
     "offline.fpop.runtime_ms"},
    kRoutineNames};

}  // namespace

Result<ResolvedPenalty> resolve_penalty_beta(const CostL2Mean& model, const Penalty& penalty, std::uint64_t n,
                                             std::uint64_t d, std::uint64_t params_per_segment) {
  return partition::resolve_penalty_beta(model, penalty, n, d, params_per_segment);
}

Result<double> evaluate_segment_cost(const CostL2Mean& model, const L2Cache& cache, std::uint64_t start,
                                     std::uint64_t end, const ExecutionContext& ctx, DetectCounters& counters) {
  return partition::evaluate_segment_cost(model, cache, start, end, ctx, counters);
}

Result<KernelResult> run_fpop_penalized(const CostL2Mean& model, const L2Cache& cache, std::uint64_t n,
                                        const ValidatedConstraints& constraints, bool prune, double beta,
                                        std::uint64_t cancel_check_every, const ExecutionContext& ctx,
                                        Instant started_at, DetectCounters& counters) {
  return partition::run_penalized(model, cache, n, constraints, prune, beta, cancel_check_every, ctx, started_at,
                                  counters, kRoutineNames);
}

Result<KnownKSearchResult> run_known_k_search(const CostL2Mean& model, const L2Cache& cache, std::uint64_t n,
                                              const ValidatedConstraints& constraints, std::uint64_t k,
                                              std::uint64_t cancel_check_every, const ExecutionContext& ctx,
                                              Instant started_at, DetectCounters& counters) {
  return partition::run_known_k(model, cache, n, constraints, k, cancel_check_every, ctx, started_at, counters,
                                kRoutineNames);
}

Result<std::vector<KernelResult>> run_fpop_penalty_path(const CostL2Mean& model, const L2Cache& cache,
                                                        std::uint64_t n, const ValidatedConstraints& constraints,
                                                        std::span<const double> betas,
                                                        std::uint64_t cancel_check_every,
                                                        const ExecutionContext& ctx, Instant started_at,
                                                        DetectCounters& counters) {
  return partition::run_penalty_path(model, cache, n, constraints, betas, cancel_check_every, ctx, started_at,
                                     counters, kRoutineNames);
}

}  // namespace fpop

Status FpopConfig::validate() const {
  LUNOR_TRY(validate_stopping(stopping));
  if (params_per_segment == 0) {
    return LunorError::invalid_input("FpopConfig.params_per_segment must be >= 1; got 0");
  }
  return {};
}

Result<Fpop> Fpop::create(FpopConfig config, ReproMode repro_mode) {
  LUNOR_TRY(config.validate());
  return Fpop(std::move(config), repro_mode);
}

Result<OfflineChangePointResult> Fpop::detect(const TimeSeriesView& view, const ExecutionContext& ctx) const {
  LUNOR_TRY(config_.validate());
  return partition::detect_run(cost_model_, config_.stopping, config_.params_per_segment,
                               config_.normalized_cancel_check_every(), view, ctx, fpop::kDetectorTexts);
}

}  // namespace lunor
