// CUSUM and Page-Hinkley: update_many over 10^7 observations of a series
// with a mean shift every 10^5 rows, default policies (alert threshold 1,
// late data rejected), no event times. Prints observations per second of the
// whole batch call (row reading and the result list included), best of three,
// by the thread's CPU time (the figure for one core, whatever else the
// machine runs) and by wall time.
//
//   online_baseline_bench [n]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <ctime>
#include <string>
#include <vector>

#include "core/detectors.hpp"
#include "online/baseline.hpp"

namespace {

using namespace lunor;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class Detector, class Config>
void run(const char* name, const Config& config, const TimeSeriesView& view) {
  Constraints constraints;
  ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
  double best_cpu = 0.0;
  double best_wall = 0.0;
  std::uint64_t alerts = 0;
  for (int rep = 0; rep < 3; ++rep) {
    auto detector = Detector::create(config);
    if (!detector.ok()) {
      std::fprintf(stderr, "%s\n", detector.error().display().c_str());
      std::exit(1);
    }
    const double cpu_start = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto results = update_many(*detector, view, ctx);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = thread_cpu_seconds() - cpu_start;
    if (!results.ok()) {
      std::fprintf(stderr, "%s\n", results.error().display().c_str());
      std::exit(1);
    }
    alerts = static_cast<std::uint64_t>(
        std::count_if(results->begin(), results->end(), [](const OnlineStepResult& r) { return r.alert; }));
    best_cpu = std::max(best_cpu, static_cast<double>(view.n()) / cpu);
    best_wall = std::max(best_wall, static_cast<double>(view.n()) / wall);
  }
  std::printf("%-13s n=%llu  %.1f M obs/s CPU, %.1f M obs/s wall  (%llu alerts)\n", name,
              static_cast<unsigned long long>(view.n()), best_cpu / 1e6, best_wall / 1e6,
              static_cast<unsigned long long>(alerts));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  std::vector<double> values(n);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (std::uint64_t t = 0; t < n; ++t) values[t] = ((t / 100'000) % 2 == 0 ? 0.0 : 3.0) + noise(rng);
  auto view = TimeSeriesView::from_f64(values, n, 1, CContiguous{}, std::nullopt, TimeIndexNone{},
                                       MissingPolicy::Error);
  if (!view.ok()) return 1;
  const AlertPolicy alert = AlertPolicy::baseline_default();
  run<CusumDetector>("cusum", CusumConfig{0.5, 8.0, 0.0, alert, LateDataPolicy::reject()}, *view);
  run<PageHinkleyDetector>("page_hinkley", PageHinkleyConfig{0.5, 8.0, 0.0, alert, LateDataPolicy::reject()}, *view);
  return 0;
}
