// The frame of one offline detection, shared by every offline detector:
// check the configuration, the constraints and the series once, build the
// cost cache, start the clock, hand the prepared run to the detector's
// search, then record warnings, telemetry, final progress and diagnostics and
// build the result. A detector supplies only its search and its texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/constraints.hpp"
#include "core/error.hpp"
#include "core/execution_context.hpp"
#include "core/missing.hpp"
#include "core/results.hpp"
#include "core/time_series.hpp"
#include "costs/model.hpp"
#include "offline/run_counters.hpp"

namespace lunor {

// The fixed texts of one detector.
struct RunTexts {
  // "pelt": the diagnostics' algorithm and the middle of its telemetry keys.
  std::string_view algorithm;
  // "PELT" in "constraints.max_depth={} is ignored by PELT"; empty for a
  // detector that uses max_depth.
  std::string_view ignores_max_depth;
  // The first note and the first warning of every run; empty for none.
  std::string_view opening_note;
  std::string_view opening_warning;
  // Whether the counts of pruned candidates are reported (telemetry and the
  // diagnostics' pruning statistics).
  bool reports_pruning = false;
  // Whether the count of intervals considered is reported (telemetry).
  bool reports_intervals = false;
};

// The part of a prepared run that does not depend on the cost model.
struct RunRecord {
  RunRecord(const TimeSeriesView& v, const ExecutionContext& c, const ValidatedConstraints& vc, Instant started,
            std::uint64_t check_every)
      : view(v), ctx(c), constraints(vc), started_at(started), every(check_every) {}

  const TimeSeriesView& view;
  const ExecutionContext& ctx;
  const ValidatedConstraints& constraints;
  Instant started_at;
  // The search's check cadence, normalised (never 0).
  std::uint64_t every = 1;
  RunCounters counters;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  // The seed of a randomised search, reported in the diagnostics.
  std::optional<std::uint64_t> seed;

  std::uint64_t n() const { return view.n(); }
  std::uint64_t d() const { return view.d(); }
};

// A prepared run: the record with the model and its cache.
template <CostModel M>
struct RunFrame : RunRecord {
  RunFrame(const RunRecord& record, const M& m, const typename M::Cache& c) : RunRecord(record), model(m), cache(c) {}
  const M& model;
  const typename M::Cache& cache;
};

// The context's constraints, or the defaults when it carries none.
const Constraints& context_constraints(const ExecutionContext& ctx);

// The opening note and warnings of a run.
void open_run(const RunTexts& texts, RunRecord& record);

// Warnings, telemetry, final progress, diagnostics and the result of a run
// whose search ended with `breakpoints`.
Result<OfflineChangePointResult> finish_run(const RunTexts& texts, std::string_view cost_model, RunRecord& record,
                                            std::vector<std::uint64_t> breakpoints);

// One detection: `search` (RunFrame<M>&) -> Result<breakpoints> runs between
// the preparation and the finish. Config needs validate() and
// normalized_cancel_check_every(). `listing` says whether the search needs
// the jump grid listed or reads it from its description.
template <CostModel M, class Config, class Search>
Result<OfflineChangePointResult> run_offline(const Config& config, const M& model, const TimeSeriesView& view,
                                             const ExecutionContext& ctx, const RunTexts& texts, Search&& search,
                                             GridListing listing = GridListing::Listed) {
  LUNOR_TRY(config.validate());
  LUNOR_ASSIGN(const ValidatedConstraints constraints,
               validate_constraints(context_constraints(ctx), view.n(), listing));
  LUNOR_TRY(model.validate(view));
  LUNOR_TRY(check_missing_compatibility(view.missing_policy(), M::missing_support()));
  LUNOR_ASSIGN(const typename M::Cache cache, model.precompute(view, constraints.cache_policy));
  // The search alone is timed: validation and the cache are behind us.
  RunFrame<M> run(RunRecord{view, ctx, constraints, MonotonicClock::now(), config.normalized_cancel_check_every()},
                  model, cache);
  open_run(texts, run);
  LUNOR_ASSIGN(std::vector<std::uint64_t> breakpoints, search(run));
  return finish_run(texts, M::name(), run, std::move(breakpoints));
}

// An offline detector over one cost model: its configuration and its cost
// model, filled by the caller. `Search` gives the configuration type
// (Config), the detector's texts (kTexts) and its search (run, taking the
// prepared RunFrame<M> and the configuration, answering the breakpoints);
// optionally kGridListing, when it reads the jump grid from its description.
template <class Search, CostModel M>
struct FramedDetector {
  typename Search::Config config;
  M cost_model;

  Result<OfflineChangePointResult> detect(const TimeSeriesView& view, const ExecutionContext& ctx) const;
};

// Defined out of the class, so that the instances a detector declares with
// LUNOR_EXTERN_DETECTOR are compiled once, in its own file.
template <class Search, CostModel M>
Result<OfflineChangePointResult> FramedDetector<Search, M>::detect(const TimeSeriesView& view,
                                                                   const ExecutionContext& ctx) const {
  GridListing listing = GridListing::Listed;
  if constexpr (requires { Search::kGridListing; }) listing = Search::kGridListing;
  return run_offline(config, cost_model, view, ctx, Search::kTexts,
                     [&](RunFrame<M>& run) { return Search::run(run, config); }, listing);
}

#define LUNOR_EXTERN_DETECTOR(Search, Cost) extern template struct FramedDetector<Search, Cost>;
#define LUNOR_INSTANTIATE_DETECTOR(Search, Cost) template struct FramedDetector<Search, Cost>;

}  // namespace lunor
