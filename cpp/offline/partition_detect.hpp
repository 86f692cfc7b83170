// The search PELT and FPOP run inside the offline run frame: the stopping rule
// chooses the known-k penalty search, one penalized pass or the penalty path,
// and the run's notes record what was resolved and found. The two detectors
// differ only in their texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/stopping.hpp"
#include "costs/model.hpp"
#include "offline/partition.hpp"
#include "offline/penalty.hpp"
#include "offline/run_frame.hpp"

namespace lunor::partition {

void note_known_k(RunRecord& run, std::uint64_t k, const KnownKSearchResult& found);
void note_penalized(RunRecord& run, const ResolvedPenalty& resolved);
void note_path_header(RunRecord& run, std::size_t count);
void note_path_entry(RunRecord& run, std::size_t index, const ResolvedPenalty& resolved, const KernelResult& result);
void note_closing(RunRecord& run, const KernelResult& primary, std::string_view counter_label);

// The search under a validated stopping rule; `params_per_segment` is at
// least 1.
template <CostModel M>
Result<std::vector<std::uint64_t>> search(RunFrame<M>& run, const Stopping& stopping,
                                          std::uint64_t params_per_segment, const RoutineNames& routines) {
  const std::uint64_t n = run.n();
  std::string_view counter_label = "run_cost_evals";
  KernelResult primary;
  if (const auto* known = std::get_if<StoppingKnownK>(&stopping)) {
    LUNOR_ASSIGN(KnownKSearchResult found, run_known_k(run.model, run.cache, n, run.constraints, known->k, run.every,
                                                       run.ctx, run.started_at, run.counters, routines));
    note_known_k(run, known->k, found);
    primary = std::move(found.result);
  } else if (const auto* penalized = std::get_if<StoppingPenalized>(&stopping)) {
    LUNOR_ASSIGN(const ResolvedPenalty resolved,
                 resolve_penalty_beta(run.model, penalized->penalty, n, run.d(), params_per_segment));
    note_penalized(run, resolved);
    LUNOR_ASSIGN(primary, run_penalized(run.model, run.cache, n, run.constraints, true, resolved.beta, run.every,
                                        run.ctx, run.started_at, run.counters, routines));
  } else {
    const auto& path = std::get<StoppingPenaltyPath>(stopping);
    std::vector<ResolvedPenalty> resolved;
    std::vector<double> betas;
    resolved.reserve(path.penalties.size());
    betas.reserve(path.penalties.size());
    for (const Penalty& penalty : path.penalties) {
      LUNOR_ASSIGN(ResolvedPenalty r, resolve_penalty_beta(run.model, penalty, n, run.d(), params_per_segment));
      betas.push_back(r.beta);
      resolved.push_back(std::move(r));
    }
    note_path_header(run, path.penalties.size());
    LUNOR_ASSIGN(std::vector<KernelResult> results, run_penalty_path(run.model, run.cache, n, run.constraints, betas,
                                                                     run.every, run.ctx, run.started_at,
                                                                     run.counters, routines));
    for (std::size_t j = 0; j < results.size(); ++j) note_path_entry(run, j, resolved[j], results[j]);
    if (results.empty()) invariant_failure("PenaltyPath validated to be non-empty");
    primary = std::move(results.front());
    counter_label = "run_candidates_scored";
  }
  note_closing(run, primary, counter_label);
  return std::move(primary.breakpoints);
}

// The search of a detector built on these routines, under its names and
// texts, in the form FramedDetector runs.
template <const RoutineNames& names, const RunTexts& texts>
struct PartitionSearch {
  using Config = PartitionConfig<names>;
  static constexpr const RunTexts& kTexts = texts;
  // The passes read their targets through TargetList.
  static constexpr GridListing kGridListing = GridListing::Described;

  template <CostModel M>
  static Result<std::vector<std::uint64_t>> run(RunFrame<M>& run, const Config& config) {
    return search(run, config.stopping, config.params_per_segment, names);
  }
};

}  // namespace lunor::partition
