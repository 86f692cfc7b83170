// PELT and FPOP with the L2 mean cost, and PELT with the normal mean-variance
// cost, on piecewise-constant series with Gaussian noise: n = 10^5, 10^6 and
// 10^7 rows, a level change every 100 or every 1,000 rows, the BIC penalty;
// PELT L2 also on five columns that change together every 100 rows, and PELT
// with the L1 median cost at n = 10^5 and 10^6, a change every 100 rows, and
// at n = 2*10^4 without a change.
//
// Reported per benchmark: points/s (rows of the series per second of a whole
// detect call, validation and cache included), cost_evals and evals/s (the
// segment costs the search scored, per second of the search alone, taken
// from the run's own telemetry), and the peak resident set of the process.
//
//   bench_pelt --benchmark_filter='Kernel'   the search without the frame
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "offline/fpop.hpp"
#include "costs/l1.hpp"
#include "costs/normal.hpp"
#include "offline/pelt.hpp"

namespace {

using namespace lunor;

// One series per (n, segment, d), built once and shared by the benchmarks:
// row-major, every column alternating between two levels of its own.
struct Series {
  std::vector<double> values;
  std::optional<TimeSeriesView> view;
};

const Series& series(std::uint64_t n, std::uint64_t segment, std::uint64_t d = 1) {
  static std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::unique_ptr<Series>> cache;
  auto& slot = cache[{n, segment, d}];
  if (!slot) {
    slot = std::make_unique<Series>();
    std::mt19937_64 rng(n * 31 + segment);
    std::normal_distribution<double> noise(0.0, 1.0);
    slot->values.resize(n * d);
    for (std::uint64_t t = 0; t < n; ++t) {
      for (std::uint64_t j = 0; j < d; ++j) {
        const double level = ((t / segment) + j) % 2 == 0 ? -1.5 : 1.5;
        slot->values[t * d + j] = level + noise(rng);
      }
    }
    auto view = TimeSeriesView::from_f64(slot->values, n, d, CContiguous{}, std::nullopt, TimeIndexNone{},
                                         MissingPolicy::Error);
    slot->view.emplace(*view);
  }
  return *slot;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Telemetry : TelemetrySink {
  double cost_evals = 0.0;
  double runtime_ms = 0.0;
  void record(std::string_view key, double value) override {
    if (key.ends_with(".cost_evals")) cost_evals = value;
    if (key.ends_with(".runtime_ms")) runtime_ms = value;
  }
};

template <class Detect>
void run_detector(benchmark::State& state, Detect&& detect, std::uint64_t d = 1) {
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t segment = static_cast<std::uint64_t>(state.range(1));
  const Series& s = series(n, segment, d);
  Constraints constraints;
  Telemetry telemetry;
  ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.telemetry = &telemetry;
  double search_ms = 0.0;
  double evals = 0.0;
  std::uint64_t changes = 0;
  for (auto _ : state) {
    auto r = detect(*s.view, ctx);
    if (!r.ok()) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    changes = r->change_points.size();
    search_ms += telemetry.runtime_ms;
    evals += telemetry.cost_evals;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
  state.counters["cost_evals"] = evals / static_cast<double>(state.iterations());
  state.counters["evals/s"] = search_ms > 0 ? evals / (search_ms / 1000.0) : 0.0;
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_PeltL2(benchmark::State& state) {
  const Pelt<CostL2Mean> detector{PeltConfig{StoppingPenalized{PenaltyBIC{}}, 2, 1000}, CostL2Mean()};
  run_detector(state, [&](const TimeSeriesView& v, const ExecutionContext& ctx) { return detector.detect(v, ctx); });
}

void BM_PeltL2D5(benchmark::State& state) {
  const Pelt<CostL2Mean> detector{PeltConfig{StoppingPenalized{PenaltyBIC{}}, 2, 1000}, CostL2Mean()};
  run_detector(
      state, [&](const TimeSeriesView& v, const ExecutionContext& ctx) { return detector.detect(v, ctx); }, 5);
}

void BM_FpopL2(benchmark::State& state) {
  const Fpop detector = *Fpop::create(FpopConfig{StoppingPenalized{PenaltyBIC{}}, 2, 1000}, ReproMode::Balanced);
  run_detector(state, [&](const TimeSeriesView& v, const ExecutionContext& ctx) { return detector.detect(v, ctx); });
}

void BM_PeltNormal(benchmark::State& state) {
  const Pelt<CostNormalMeanVar> detector{PeltConfig{StoppingPenalized{PenaltyBIC{}}, 2, 1000}, CostNormalMeanVar()};
  run_detector(state, [&](const TimeSeriesView& v, const ExecutionContext& ctx) { return detector.detect(v, ctx); });
}

void BM_PeltL1(benchmark::State& state) {
  const Pelt<CostL1Median> detector{PeltConfig{StoppingPenalized{PenaltyBIC{}}, 2, 1000}, CostL1Median()};
  run_detector(state, [&](const TimeSeriesView& v, const ExecutionContext& ctx) { return detector.detect(v, ctx); });
}

// The search alone on a prepared cache: its rate of cost evaluations.
template <class Model>
void run_kernel(benchmark::State& state, std::uint64_t d) {
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t segment = static_cast<std::uint64_t>(state.range(1));
  const Series& s = series(n, segment, d);
  Constraints constraints;
  const ValidatedConstraints vc = *validate_constraints(constraints, n);
  const Model model;
  const typename Model::Cache cache = *model.precompute(*s.view, vc.cache_policy);
  const double beta = pelt::resolve_penalty_beta(model, PenaltyBIC{}, n, d, 2)->beta;
  ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
  double evals = 0.0;
  for (auto _ : state) {
    DetectCounters counters;
    auto r = pelt::run_pelt_penalized(model, cache, n, vc, true, beta, 1000, ctx, MonotonicClock::now(), counters);
    if (!r.ok()) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    evals += static_cast<double>(counters.cost_evals);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
  state.counters["evals/s"] = benchmark::Counter(evals, benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_PeltL2Kernel(benchmark::State& state) { run_kernel<CostL2Mean>(state, 1); }
void BM_PeltL2D5Kernel(benchmark::State& state) { run_kernel<CostL2Mean>(state, 5); }
void BM_PeltNormalKernel(benchmark::State& state) { run_kernel<CostNormalMeanVar>(state, 1); }

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t segment : {100, 1000}) {
    for (std::int64_t n : {100'000, 1'000'000, 10'000'000}) b->Args({n, segment});
  }
  b->ArgNames({"n", "segment"})->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

BENCHMARK(BM_PeltL2)->Apply(sizes);
BENCHMARK(BM_FpopL2)->Apply(sizes);
BENCHMARK(BM_PeltL2Kernel)->Apply(sizes);
BENCHMARK(BM_PeltL2D5)->Apply(sizes);
BENCHMARK(BM_PeltL2D5Kernel)->Apply(sizes);
BENCHMARK(BM_PeltNormal)->Apply(sizes);
BENCHMARK(BM_PeltNormalKernel)->Apply(sizes);
// Every evaluation of the L1 cost looks at each value of its segment, so the
// larger sizes would take minutes.
BENCHMARK(BM_PeltL1)
    ->Args({100'000, 100})
    ->Args({1'000'000, 100})
    ->Args({20'000, 20'000})  // no change: the first start is never pruned
    ->ArgNames({"n", "segment"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
