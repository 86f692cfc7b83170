// Segment neighbourhood with the L2 mean cost on a piecewise-constant series
// with a mean change every 100 points and k = n/100 - 1 change points:
// prints the cost evaluations and the time of each run, and the breakpoints'
// checksum so that runs of different builds can be compared.
//
//   dynp_bench [n] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "costs/l2.hpp"
#include "offline/dynp.hpp"

using namespace lunor;

namespace {

// Keeps the last value reported under the dynp cost-evaluation key; the sink is reused across
// repeats, so the printed figure is the last run's.
struct Counts : TelemetrySink {
  double cost_evals = 0;
  void record(std::string_view key, double value) override {
    if (key == "offline.dynp.cost_evals") cost_evals = value;
  }
};

// The mean is redrawn from N(0, 5^2) at each positive multiple of every, so n = 5000 with every =
// 100 gives 50 stretches and 49 true changes.
std::vector<double> make_series(std::uint64_t n, std::uint64_t every, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> level(0.0, 5.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(n);
  double mean = level(rng);
  for (std::uint64_t t = 0; t < n; ++t) {
    if (t > 0 && t % every == 0) mean = level(rng);
    x[t] = mean + noise(rng);
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  // k matches the number of level changes, so n = 5000 gives 49; for n < 200, n/100 - 1 would be 0
  // or wrap, so k falls back to 1.
  const std::uint64_t k = n / 100 > 1 ? n / 100 - 1 : 1;
  const std::vector<double> x = make_series(n, 100, 7);
  auto view = TimeSeriesView::from_f64(x, n, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Error);
  if (!view.ok()) {
    std::printf("%s\n", view.error().display().c_str());
    return 1;
  }
  const Dynp<CostL2Mean> detector{DynpConfig{StoppingKnownK{k}, 1000}, CostL2Mean{}};
  Constraints constraints;
  double best_ms = 1e300;
  Counts counts;
  std::uint64_t checksum = 0;
  std::string_view objective_note;
  // Each repeat gets a fresh context but shares the same counts sink.
  for (int r = 0; r < repeats; ++r) {
    ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
    ctx.telemetry = &counts;
    const auto t0 = std::chrono::steady_clock::now();
    auto result = detector.detect(*view, ctx);
    const auto t1 = std::chrono::steady_clock::now();
    if (!result.ok()) {
      std::printf("%s\n", result.error().display().c_str());
      return 1;
    }
    // Reset on every repeat so that the checksum describes the last run; the order-sensitive hash
    // multiplies by 1000003 and wraps modulo 2^64.
    checksum = 0;
    for (std::uint64_t b : result->breakpoints) checksum = checksum * 1000003 + b;
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Diagnostic notes are printed once, from the final repeat.
    if (r + 1 == repeats) {
      for (const std::string& note : result->diagnostics.notes) std::printf("  %s\n", note.c_str());
    }
  }
  // best_ms is the fastest wall time of a whole detect call, while cost_evals comes from the last
  // run.
  std::printf("dynp l2 known k=%llu n=%llu cost_evals=%.0f breakpoints_checksum=%llu best_ms=%.1f (best of %d)\n",
              static_cast<unsigned long long>(k), static_cast<unsigned long long>(n), counts.cost_evals,
              static_cast<unsigned long long>(checksum), best_ms, repeats);
  return 0;
}
