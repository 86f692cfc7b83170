// Binary segmentation with the L2 mean cost on a long series with many
// changes: prints the cost evaluations, the candidates scored and the time of
// each run, next to n*log2(n) for scale. The counts are those the run
// reports: every candidate of a segment's window counts, also where the gain
// bounds spare computing its costs, so they measure the search's size, not
// the work done.
//
//   binseg_bench [n] [changes] [repeats] [series]
//
// series: "walk" (levels that wander: each change moves the level by 2 to 6
// either way), "levels" (each stretch draws its own level from N(0, 5^2), as
// bench/compare.py does) or "all" (the default).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "costs/l2.hpp"
#include "offline/binseg.hpp"

using namespace lunor;

namespace {

struct Counts : TelemetrySink {
  double cost_evals = 0;
  double candidates = 0;
  double runtime_ms = 0;
  void record(std::string_view key, double value) override {
    if (key == "offline.binseg.cost_evals") cost_evals = value;
    if (key == "offline.binseg.candidates_considered") candidates = value;
    if (key == "offline.binseg.runtime_ms") runtime_ms = value;
  }
};

// Piecewise-constant levels with unit Gaussian noise. Equal spacing gives the
// balanced splits; otherwise the change positions are drawn at random.
std::vector<double> make_series(std::uint64_t n, std::uint64_t changes, bool equal_spacing, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> cuts;
  if (equal_spacing) {
    for (std::uint64_t i = 1; i <= changes; ++i) cuts.push_back(i * n / (changes + 1));
  } else {
    std::uniform_int_distribution<std::uint64_t> pos(1, n - 1);
    while (cuts.size() < changes) cuts.push_back(pos(rng));
    std::sort(cuts.begin(), cuts.end());
  }
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> jump(2.0, 6.0);
  std::vector<double> x(n);
  double level = 0.0;
  std::size_t next = 0;
  for (std::uint64_t t = 0; t < n; ++t) {
    while (next < cuts.size() && cuts[next] == t) {
      level += (rng() % 2 == 0 ? 1.0 : -1.0) * jump(rng);
      ++next;
    }
    x[t] = level + noise(rng);
  }
  return x;
}

// Equally spaced stretches, each at its own level drawn from N(0, 5^2), with
// unit Gaussian noise: the levels do not wander, so a segment's mean stays
// near 0 and the best split of a long segment tends to peel a stretch off
// one of its ends.
std::vector<double> make_level_series(std::uint64_t n, std::uint64_t changes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> level_draw(0.0, 5.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(n);
  std::uint64_t stretch = 0;
  double level = level_draw(rng);
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::uint64_t s = t * (changes + 1) / n;
    if (s != stretch) {
      stretch = s;
      level = level_draw(rng);
    }
    x[t] = level + noise(rng);
  }
  return x;
}

void run(const char* label, const std::vector<double>& x, const Stopping& stopping, int repeats) {
  const std::uint64_t n = x.size();
  auto view = TimeSeriesView::from_f64(x, n, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Error);
  if (!view.ok()) {
    std::printf("%s: %s\n", label, view.error().display().c_str());
    return;
  }
  const BinSeg<CostL2Mean> detector{BinSegConfig{stopping, 0, 1000}, CostL2Mean{}};
  Constraints constraints;
  double best_ms = 1e300;
  Counts counts;
  std::size_t found = 0;
  for (int r = 0; r < repeats; ++r) {
    ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
    ctx.telemetry = &counts;
    const auto t0 = std::chrono::steady_clock::now();
    auto result = detector.detect(*view, ctx);
    const auto t1 = std::chrono::steady_clock::now();
    if (!result.ok()) {
      std::printf("%s: %s\n", label, result.error().display().c_str());
      return;
    }
    found = result->change_points.size();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const double nlogn = static_cast<double>(n) * std::log2(static_cast<double>(n));
  std::printf("%-28s n=%llu changes_found=%zu cost_evals=%.0f (%.2f x n*log2(n)) candidates=%.0f "
              "search_ms=%.0f total_ms=%.1f (best of %d)\n",
              label, static_cast<unsigned long long>(n), found, counts.cost_evals, counts.cost_evals / nlogn,
              counts.candidates, counts.runtime_ms, best_ms, repeats);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::uint64_t changes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string_view series = argc > 4 ? argv[4] : "all";
  if (series == "walk" || series == "all") {
    const std::vector<double> equal = make_series(n, changes, true, 7);
    const std::vector<double> random = make_series(n, changes, false, 11);
    run("equal spacing, KnownK", equal, StoppingKnownK{changes}, repeats);
    run("equal spacing, BIC", equal, StoppingPenalized{PenaltyBIC{}}, repeats);
    run("random spacing, KnownK", random, StoppingKnownK{changes}, repeats);
    run("random spacing, BIC", random, StoppingPenalized{PenaltyBIC{}}, repeats);
  }
  if (series == "levels" || series == "all") {
    const std::vector<double> levels = make_level_series(n, changes, 13);
    run("independent levels, KnownK", levels, StoppingKnownK{changes}, repeats);
    run("independent levels, BIC", levels, StoppingPenalized{PenaltyBIC{}}, repeats);
  }
  return 0;
}
