// Shared pieces of the offline detector tests: owned series, contexts with
// recording receivers, a cost model factory for every model, and a brute
// force that enumerates every admissible segmentation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/constraints.hpp"
#include "core/execution_context.hpp"
#include "core/time_series.hpp"
#include "costs/ar.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/l2.hpp"
#include "costs/nig.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "offline/partition.hpp"

namespace lunor::test {

// The arrays of a scorer's batch of starts, padded behind the batch as the
// scorers may read (with values that must not matter), and room for the
// scores.
struct BatchArrays {
  BatchArrays(const std::vector<std::uint64_t>& positions, const std::vector<double>& f_values,
              std::uint64_t pad_position, double pad_value)
      : pos(positions.size() + partition::kScorePadding, pad_position),
        posf(pos.size(), pad_value),
        f(pos.size(), pad_value),
        scores(pos.size()) {
    for (std::size_t i = 0; i < positions.size(); ++i) {
      pos[i] = positions[i];
      posf[i] = static_cast<double>(pos[i]);
      f[i] = f_values[i];
    }
    batch.positions = pos.data();
    batch.positions_f64 = posf.data();
    batch.f = f.data();
    batch.count = positions.size();
  }
  BatchArrays(const BatchArrays&) = delete;
  std::vector<std::uint64_t> pos;
  std::vector<double> posf;
  std::vector<double> f;
  std::vector<double> scores;
  partition::StartBatch batch;
};

// A pause between the parts of a scorer's batch: counts how often it is asked
// and answers a fixed verdict.
struct CountingPause final : partition::BatchPause {
  explicit CountingPause(bool go_on) : go_on(go_on) {}
  bool carry_on(std::uint64_t) override {
    ++asked;
    return go_on;
  }
  bool go_on;
  std::uint64_t asked = 0;
};

// A series that owns its values, with a view over them.
struct Series {
  std::vector<double> values;
  std::uint64_t n = 0;
  std::uint64_t d = 0;
  std::optional<TimeSeriesView> view;
};

inline std::unique_ptr<Series> make_series(std::vector<double> values, std::uint64_t d = 1,
                                           MissingPolicy policy = MissingPolicy::Error) {
  auto s = std::make_unique<Series>();
  s->values = std::move(values);
  s->d = d;
  s->n = s->values.size() / d;
  auto view = TimeSeriesView::from_f64(s->values, s->n, d, CContiguous{}, std::nullopt, TimeIndexNone{}, policy);
  if (!view.ok()) throw std::runtime_error(view.error().display());
  s->view.emplace(*view);
  return s;
}

// Piecewise-constant means with noise: a level change every `segment`
// rows (alternating per dimension), Gaussian noise of the given scale.
inline std::vector<double> piecewise(std::uint64_t n, std::uint64_t d, std::uint64_t segment, double jump,
                                     double noise, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, noise);
  std::vector<double> out(n * d);
  for (std::uint64_t t = 0; t < n; ++t) {
    const double level = ((t / segment) % 2 == 0) ? 0.0 : jump;
    for (std::uint64_t j = 0; j < d; ++j) out[t * d + j] = level * static_cast<double>(j + 1) + gauss(rng);
  }
  return out;
}

struct RecordingProgress : ProgressSink {
  std::vector<float> seen;
  void report(float f) override { seen.push_back(f); }
};

struct RecordingTelemetry : TelemetrySink {
  std::vector<std::pair<std::string, double>> seen;
  void record(std::string_view k, double v) override { seen.emplace_back(std::string(k), v); }
};

// A progress receiver that sets a cancellation flag after a given number of
// reports.
struct CancelAfter : ProgressSink {
  CancelToken* token = nullptr;
  std::size_t after = 0;
  std::size_t seen = 0;
  void report(float) override {
    if (++seen == after) token->cancel();
  }
};

inline ValidatedConstraints validated(const Constraints& c, std::uint64_t n) {
  auto v = validate_constraints(c, n);
  if (!v.ok()) throw std::runtime_error(v.error().display());
  return *v;
}

// Default constraints with the test's edits applied.
template <class Edit>
Constraints constraints_with(Edit&& edit) {
  Constraints c;
  edit(c);
  return c;
}

// A series made ready for one search pass: its constraints validated, the
// model's cache and a context. The context reads the constraints in place, so
// a test may still change them.
template <class M = CostL2Mean>
struct Prepared {
  explicit Prepared(std::vector<double> values, Constraints c = {}, M m = M())
      : series(make_series(std::move(values))),
        constraints(std::move(c)),
        vc(validated(constraints, series->n)),
        model(std::move(m)),
        cache(model.precompute(*series->view, vc.cache_policy)),
        ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail) {}
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  std::unique_ptr<Series> series;
  Constraints constraints;
  ValidatedConstraints vc;
  M model;
  Result<typename M::Cache> cache;
  ExecutionContext ctx;
};

// ---- one factory per cost model ----------------------------------------------------------------

// Every model but two takes no setting.
template <class M>
struct Model {
  static M make() { return M(); }
};
template <>
struct Model<CostNIGMarginal> {
  static CostNIGMarginal make() { return CostNIGMarginal(NIGPrior{0.0, 1.0, 1.0, 1.0}); }
};
template <>
struct Model<CostAR> {
  static CostAR make() { return CostAR(1); }
};

// A cost model whose costs come from a table (segments not in it cost their
// length times `per_row`), for tests that need exact control of the scores.
struct TableCost {
  struct Cache {
    std::uint64_t n = 0;
    std::map<std::pair<std::uint64_t, std::uint64_t>, double> costs;
    double per_row = 1.0;
  };

  std::map<std::pair<std::uint64_t, std::uint64_t>, double> costs;
  double per_row = 1.0;

  static constexpr std::string_view name() noexcept { return "table"; }
  static constexpr MissingSupport missing_support() noexcept { return MissingSupport::Reject; }
  Status validate(const TimeSeriesView&) const { return {}; }
  Result<Cache> precompute(const TimeSeriesView& view, const CachePolicy&) const {
    return Cache{view.n(), costs, per_row};
  }
  double segment_cost(const Cache& cache, std::uint64_t start, std::uint64_t end) const {
    const auto it = cache.costs.find({start, end});
    return it != cache.costs.end() ? it->second : cache.per_row * static_cast<double>(end - start);
  }
  std::uint64_t penalty_params_per_segment() const noexcept { return 2; }
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept { return 2 * d; }
};
static_assert(CostModel<TableCost>);

using AllModels = ::testing::Types<CostL2Mean, CostL1Median, CostNormalMeanVar, CostNormalFullCov, CostCosine,
                                   CostRank, CostNIGMarginal, CostAR>;

// ---- brute force --------------------------------------------------------------------------------

// The penalized objective of a segmentation accumulated as the searches do:
// F starts at -beta and every segment adds its cost, then beta.
template <class M>
double objective_of(const M& model, const typename M::Cache& cache, const std::vector<std::uint64_t>& breakpoints,
                    double beta) {
  double f = -beta;
  std::uint64_t start = 0;
  for (std::uint64_t end : breakpoints) {
    f = beta + (model.segment_cost(cache, start, end) + f);
    start = end;
  }
  return f;
}

struct BruteBest {
  std::vector<std::uint64_t> breakpoints;
  double objective = std::numeric_limits<double>::infinity();
  bool unique = true;  // no other segmentation within the tolerance
};

// Every admissible segmentation: change points drawn from the effective
// candidates in increasing order, consecutive ones at least min_segment_len
// apart, at most `max_changes` of them (and exactly `exact_changes` when
// given). The best is the smallest objective; it is unique when no other
// segmentation comes within `tolerance` of it.
template <class M>
BruteBest brute_force(const M& model, const typename M::Cache& cache, const ValidatedConstraints& vc, double beta,
                      std::optional<std::uint64_t> max_changes, std::optional<std::uint64_t> exact_changes,
                      double tolerance = 1e-9) {
  const std::vector<std::uint64_t>& cands = vc.effective_candidates;
  const std::uint64_t n = vc.n;
  BruteBest best;
  double runner_up = std::numeric_limits<double>::infinity();
  std::vector<std::uint64_t> chosen;
  auto consider = [&]() {
    if (exact_changes && chosen.size() != *exact_changes) return;
    if (n - (chosen.empty() ? 0 : chosen.back()) < vc.min_segment_len) return;
    std::vector<std::uint64_t> bps = chosen;
    bps.push_back(n);
    const double obj = objective_of(model, cache, bps, beta);
    if (obj < best.objective) {
      runner_up = best.objective;
      best.objective = obj;
      best.breakpoints = bps;
    } else if (obj < runner_up) {
      runner_up = obj;
    }
  };
  auto recurse = [&](auto&& self, std::size_t from) -> void {
    consider();
    if (max_changes && chosen.size() >= *max_changes) return;
    for (std::size_t i = from; i < cands.size(); ++i) {
      const std::uint64_t prev = chosen.empty() ? 0 : chosen.back();
      if (cands[i] - prev < vc.min_segment_len) continue;
      chosen.push_back(cands[i]);
      self(self, i + 1);
      chosen.pop_back();
    }
  };
  if (n >= vc.min_segment_len) recurse(recurse, 0);
  const double scale = std::fabs(best.objective) + 1.0;
  best.unique = !(runner_up - best.objective <= tolerance * scale);
  return best;
}

// The scores and summary a batch scorer gave for the starts pos[0..count)
// at `end` (objective beta + score), checked against the model's own
// segment_cost plus F bit for bit; a NaN cost must give a NaN score, and a
// batch with one is not finite.
template <class M>
void expect_scores_of_model(const M& model, const typename M::Cache& cache, const std::uint64_t* pos,
                            const double* f, std::size_t count, std::uint64_t end, double beta, const double* scores,
                            const partition::ScoreSummary& summary) {
  double min_score = INFINITY;
  bool finite = true;
  double max_score = -INFINITY;
  for (std::size_t i = 0; i < count; ++i) {
    const double expected = model.segment_cost(cache, pos[i], end) + f[i];
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(scores[i])) << "end=" << end << " start=" << pos[i];
      finite = false;
      continue;
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(scores[i]), std::bit_cast<std::uint64_t>(expected))
        << "end=" << end << " start=" << pos[i];
    min_score = std::min(min_score, expected);
    max_score = std::max(max_score, expected);
    finite = finite && std::isfinite(expected);
  }
  EXPECT_EQ(summary.all_finite(beta), finite);
  if (finite) {
    EXPECT_EQ(summary.min_score, min_score);
    EXPECT_EQ(summary.max_score, max_score);
    std::size_t first = 0;
    while (first < count && !(beta + scores[first] == beta + min_score)) ++first;
    EXPECT_EQ(summary.best, first);
  }
}

// What the searches read of a batch, from the exact scorer and from one
// that may approximate scores which decide nothing: the same finiteness,
// smallest score (to the bit) and best start, and the same side of
// F[t] = beta + smallest for every score and for the largest.
inline void expect_same_decisions(const std::vector<double>& exact, const partition::ScoreSummary& exact_summary,
                                  const std::vector<double>& scores, const partition::ScoreSummary& summary,
                                  std::size_t count, double beta) {
  ASSERT_EQ(summary.all_finite(beta), exact_summary.all_finite(beta));
  if (!exact_summary.all_finite(beta)) return;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(summary.min_score), std::bit_cast<std::uint64_t>(exact_summary.min_score));
  EXPECT_EQ(summary.best, exact_summary.best);
  const double f_t = beta + exact_summary.min_score;
  EXPECT_EQ(summary.max_score < f_t, exact_summary.max_score < f_t);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(scores[i] < f_t, exact[i] < f_t) << "start index " << i;
}

// A search with the scorer the searches use for Fast and the reference
// search with one model call per start (Plain: the same model under another
// name) answer alike: the same breakpoints, objective bits and counters, or
// the same error. Answers whether both succeeded.
template <class Fast, class Plain, class Search, class Reference>
bool expect_same_search(const Search& search, const Reference& reference, const std::vector<double>& x,
                        std::uint64_t d, const Constraints& constraints, bool prune, double beta,
                        const Fast& fast = Fast(), const Plain& plain = Plain()) {
  auto s = make_series(x, d);
  const ValidatedConstraints vc = validated(constraints, s->n);
  auto fast_cache = fast.precompute(*s->view, vc.cache_policy);
  auto plain_cache = plain.precompute(*s->view, vc.cache_policy);
  EXPECT_TRUE(fast_cache.ok() && plain_cache.ok());
  if (!fast_cache.ok() || !plain_cache.ok()) return false;
  ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
  DetectCounters fast_counters, plain_counters;
  const Instant now = MonotonicClock::now();
  auto a = search(fast, *fast_cache, vc.n, vc, prune, beta, 1000, ctx, now, fast_counters);
  auto b = reference(plain, *plain_cache, vc.n, vc, prune, beta, 1000, ctx, now, plain_counters);
  EXPECT_EQ(a.ok(), b.ok());
  if (!a.ok() || !b.ok()) {
    if (!a.ok() && !b.ok()) {
      EXPECT_EQ(a.error(), b.error());
    }
    return false;
  }
  EXPECT_EQ(a->breakpoints, b->breakpoints);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a->objective), std::bit_cast<std::uint64_t>(b->objective));
  EXPECT_EQ(a->run_cost_evals, b->run_cost_evals);
  EXPECT_EQ(a->run_candidates_pruned, b->run_candidates_pruned);
  EXPECT_EQ(fast_counters.candidates_considered, plain_counters.candidates_considered);
  EXPECT_EQ(fast_counters.candidates_pruned, plain_counters.candidates_pruned);
  return true;
}

}  // namespace lunor::test
