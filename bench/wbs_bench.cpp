// Wild binary segmentation with the L2 mean cost: a change every `spacing`
// points, the default interval count. Prints the cost evaluations, the
// intervals and candidates scored and the time of each run.
//
//   wbs_bench [n] [spacing] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "costs/l2.hpp"
#include "offline/wbs.hpp"

using namespace lunor;

namespace {

// Each field keeps the last value reported under its wbs key; the sink is shared across repeats,
// so the printed counts are the last run's.
struct Counts : TelemetrySink {
  double cost_evals = 0;
  double candidates = 0;
  double intervals = 0;
  double runtime_ms = 0;
  void record(std::string_view key, double value) override {
    if (key == "offline.wbs.cost_evals") cost_evals = value;
    if (key == "offline.wbs.candidates_considered") candidates = value;
    if (key == "offline.wbs.intervals_considered") intervals = value;
    if (key == "offline.wbs.runtime_ms") runtime_ms = value;
  }
};

// Levels that move up or down by 2 to 6 every `spacing` points, unit noise.
std::vector<double> make_series(std::uint64_t n, std::uint64_t spacing, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> jump(2.0, 6.0);
  std::vector<double> x(n);
  double level = 0.0;
  for (std::uint64_t t = 0; t < n; ++t) {
    // At each positive multiple of spacing the level moves by a uniform amount in [2, 6), upward
    // when a raw engine draw is even and downward when it is odd.
    if (t > 0 && t % spacing == 0) level += (rng() % 2 == 0 ? 1.0 : -1.0) * jump(rng);
    x[t] = level + noise(rng);
  }
  return x;
}

void run(const char* label, const std::vector<double>& x, WbsIntervalStrategy strategy, const Stopping& stopping,
         std::uint64_t spacing, int repeats) {
  const std::uint64_t n = x.size();
  auto view = TimeSeriesView::from_f64(x, n, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Error);
  if (!view.ok()) {
    std::printf("%s: %s\n", label, view.error().display().c_str());
    return;
  }
  // Fields other than stopping and the interval strategy keep WbsConfig's defaults.
  WbsConfig config;
  config.stopping = stopping;
  config.interval_strategy = strategy;
  const Wbs<CostL2Mean> detector{config, CostL2Mean{}};
  Constraints constraints;
  double best_ms = 1e300;
  Counts counts;
  std::size_t found = 0;
  std::size_t exact = 0;
  for (int r = 0; r < repeats; ++r) {
    ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
    // A fresh context for each repeat, with the shared sink attached.
    ctx.telemetry = &counts;
    const auto t0 = std::chrono::steady_clock::now();
    auto result = detector.detect(*view, ctx);
    const auto t1 = std::chrono::steady_clock::now();
    if (!result.ok()) {
      std::printf("%s: %s\n", label, result.error().display().c_str());
      return;
    }
    // found and exact are overwritten on each repeat, so they describe the last run.
    found = result->change_points.size();
    exact = 0;
    // A change point counts as exact when it is a multiple of spacing, the positions where
    // make_series moves the level; with spacing 1000, 5000 counts and 5001 does not.
    for (std::uint64_t cp : result->change_points) exact += cp % spacing == 0 ? 1 : 0;
    // total_ms is the best wall time of whole detect calls, whereas search_ms comes from the last
    // run's telemetry.
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("%-32s n=%llu found=%zu (at a true change: %zu) cost_evals=%.0f intervals=%.0f candidates=%.0f "
              "search_ms=%.0f total_ms=%.1f (best of %d)\n",
              label, static_cast<unsigned long long>(n), found, exact, counts.cost_evals, counts.intervals,
              counts.candidates, counts.runtime_ms, best_ms, repeats);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::uint64_t spacing = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  const std::vector<double> x = make_series(n, spacing, 7);
  // Counts the multiples of spacing in 1..n-1, which are the level changes the series holds: n =
  // 100000 with spacing = 1000 gives 99, and KnownK receives this exact number.
  const std::uint64_t changes = (n - 1) / spacing;
  // All four runs share the same series, so their counts and times compare directly.
  run("Random, KnownK", x, WbsIntervalStrategy::Random, StoppingKnownK{changes}, spacing, repeats);
  run("Random, BIC", x, WbsIntervalStrategy::Random, StoppingPenalized{PenaltyBIC{}}, spacing, repeats);
  run("DeterministicGrid, BIC", x, WbsIntervalStrategy::DeterministicGrid, StoppingPenalized{PenaltyBIC{}}, spacing,
      repeats);
  run("Stratified, BIC", x, WbsIntervalStrategy::Stratified, StoppingPenalized{PenaltyBIC{}}, spacing, repeats);
  return 0;
}
