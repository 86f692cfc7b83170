// BOCPD on stationary streams at max_run_length 2000 with the default tail
// pruning: observations per second through update_many, and the p50 / p99
// latency of single update calls, for the three observation models.
//
//   bocpd_bench [n] [warmup]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "online/bocpd.hpp"

using namespace lunor;

namespace {

// Draws n values from the family chosen by model: 0 gives standard normal values, 1 gives Poisson
// counts with mean 4, and any other value gives 0/1 outcomes with a 0.3 chance of a 1. All three
// distributions share one engine, but each value is drawn from the chosen one only.
std::vector<double> stream(int model, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::poisson_distribution<int> counts(4.0);
  std::bernoulli_distribution coin(0.3);
  std::vector<double> x(n);
  for (double& v : x) {
    v = model == 0 ? normal(rng) : model == 1 ? static_cast<double>(counts(rng)) : (coin(rng) ? 1.0 : 0.0);
  }
  return x;
}

void run(const char* label, ObservationModel model, std::size_t n, std::size_t warmup) {
  BocpdConfig config;
  config.model = model;
  const Constraints none;
  const ExecutionContext ctx(none, ReproMode::Balanced, BudgetMode::HardFail);
  // One stream of warmup + n values with the same seed for every model: the first warmup values
  // feed the warm-up, and the rest feed both timed phases.
  const auto x = stream(static_cast<int>(model.v.index()), warmup + n, 42);

  // Throughput: the warm-up brings the posterior to its full length first.
  auto detector = BocpdDetector::create(config);
  if (!detector.ok()) {
    std::printf("%s: %s\n", label, detector.error().display().c_str());
    return;
  }
  // Warm-up results, errors included, are discarded.
  for (std::size_t i = 0; i < warmup; ++i) (void)detector->update(std::span<const double>(&x[i], 1), std::nullopt, ctx);
  // The view covers only x[warmup, warmup + n), the values the batch call is timed on.
  auto view = TimeSeriesView::from_f64(std::span<const double>(x).subspan(warmup), n, 1, CContiguous{}, std::nullopt,
                                       TimeIndexNone{}, MissingPolicy::Error);
  const auto t0 = std::chrono::steady_clock::now();
  // Only this call is timed; building the view and counting alerts fall outside the interval.
  auto results = update_many(*detector, *view, ctx);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!results.ok()) {
    std::printf("%s: %s\n", label, results.error().display().c_str());
    return;
  }
  std::size_t alerts = 0;
  for (const auto& r : *results) alerts += r.alert ? 1 : 0;

  // Latency of single calls on the same warmed-up detector.
  std::vector<double> ns;
  // Reserving n slots keeps vector growth out of the measured loop.
  ns.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[warmup + i];
    const auto a = std::chrono::steady_clock::now();
    (void)detector->update(std::span<const double>(&v, 1), std::nullopt, ctx);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count());
  }
  // Sorting turns the percentiles into plain indices: with n = 20000, p50 is ns[10000] and p99 is
  // ns[19800].
  std::sort(ns.begin(), ns.end());
  // The run-length column is the size of log_run_probs after every update of this run, warm-up,
  // batch and single calls alike.
  std::printf("%-9s run lengths %5zu  %9.0f obs/s  p50 %7.1f us  p99 %7.1f us  alerts %zu\n", label,
              detector->state().log_run_probs.size(), static_cast<double>(n) / secs, ns[n / 2] / 1000.0,
              ns[n * 99 / 100] / 1000.0, alerts);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const std::size_t warmup = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3000;
  run("gaussian", ObservationModel{GaussianModel{}}, n, warmup);
  run("poisson", ObservationModel{PoissonModel{}}, n, warmup);
  run("bernoulli", ObservationModel{BernoulliModel{}}, n, warmup);
  return 0;
}
