// The batch scorers of the normal costs must give the models' segment_cost
// bit for bit, and the searches must answer exactly as they do when every
// cost is asked of the model one start at a time.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "offline/pelt.hpp"
#include "support.hpp"

using namespace lunor;
using namespace lunor::test;

namespace {

// The same models under other names: the searches score them through the
// generic one-call-per-start scorer.
struct PlainMeanVar : CostNormalMeanVar {
  using CostNormalMeanVar::CostNormalMeanVar;
};
struct PlainFullCov : CostNormalFullCov {
  using CostNormalFullCov::CostNormalFullCov;
};
static_assert(CostModel<PlainMeanVar> && CostModel<PlainFullCov>);

// Stretches that reach every branch of the rule: variances at and below the
// floor (constant runs, single rows, residues that round negative under a
// large offset), variances near 1 (logarithm near 0), huge and tiny values,
// squares that overflow to +inf (variance NaN) and sums that reach the
// ceiling.
std::vector<double> awkward_series() {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> x;
  for (int i = 0; i < 60; ++i) x.push_back(1e8 + gauss(rng) * 1e-4);
  for (int i = 0; i < 30; ++i) x.push_back(3.25);
  for (int i = 0; i < 40; ++i) x.push_back(gauss(rng));
  for (int i = 0; i < 20; ++i) x.push_back(1.0 + (i % 2 ? 1e-8 : -1e-8));
  for (int i = 0; i < 20; ++i) x.push_back(gauss(rng) * 1e-150);
  for (int i = 0; i < 20; ++i) x.push_back(gauss(rng) * 1e150);
  for (int i = 0; i < 6; ++i) x.push_back((i % 2 ? 1.0 : -1.0) * 1.3e154);
  for (int i = 0; i < 6; ++i) x.push_back((i % 2 ? 1.0 : -1.0) * 1e200);
  for (int i = 0; i < 60; ++i) x.push_back(gauss(rng) * std::pow(10.0, static_cast<double>(i % 9) - 4.0));
  return x;
}

// How the F values of a test batch are chosen.
enum class FChoice {
  Random,
  // Every score equal to 7 up to rounding: near-ties everywhere, at the
  // smallest score and at F[t].
  Ties,
  // The first score 7, every other one F[t] = beta + 7 up to rounding.
  AtThreshold,
};

// Scores every start in [first, end): the exact scorer must give each
// model cost plus F bit for bit; the scorer the searches use must give the
// exact smallest score and best start, and put every score on the same side
// of F[t] = beta + smallest as the exact one.
template <class M>
void expect_scores_match(const M& model, const typename M::Cache& cache, std::uint64_t first, std::uint64_t end,
                         std::mt19937_64& rng, FChoice choice = FChoice::Random) {
  using Scorer = partition::ScoreBatch<M>;
  ASSERT_EQ(Scorer::payload_width(cache, cache.n), 2u);
  std::normal_distribution<double> gauss(0.0, 10.0);
  std::vector<std::uint64_t> pos;
  std::vector<double> posf, f, first_payload, second_payload;
  for (std::uint64_t p = first; p < end; ++p) {
    double values[partition::kMaxPayload] = {};
    Scorer::payload(cache, p, values);
    pos.push_back(p);
    posf.push_back(static_cast<double>(p));
    const double level = choice == FChoice::AtThreshold && p != first ? 7.5 : 7.0;  // beta is 0.5
    f.push_back(choice == FChoice::Random ? gauss(rng) : level - model.segment_cost(cache, p, end));
    first_payload.push_back(values[0]);
    second_payload.push_back(values[1]);
  }
  const std::size_t count = pos.size();
  // The scorer may read and write padding behind each array.
  for (std::size_t k = 0; k < partition::kScorePadding; ++k) {
    pos.push_back(0);
    posf.push_back(0.0);
    f.push_back(0.0);
    first_payload.push_back(0.0);
    second_payload.push_back(0.0);
  }
  partition::StartBatch batch;
  batch.positions = pos.data();
  batch.positions_f64 = posf.data();
  batch.f = f.data();
  batch.payload[0] = first_payload.data();
  batch.payload[1] = second_payload.data();
  batch.count = count;
  const double beta = 0.5;
  std::vector<double> expected(count);
  bool finite = true;
  double lowest = INFINITY;
  double highest = -INFINITY;
  for (std::size_t i = 0; i < count; ++i) {
    expected[i] = model.segment_cost(cache, pos[i], end) + f[i];
    finite = finite && std::isfinite(expected[i]);
    if (std::isnan(expected[i])) continue;
    lowest = std::min(lowest, expected[i]);
    highest = std::max(highest, expected[i]);
  }
  std::size_t best = 0;
  while (finite && !(beta + expected[best] == beta + lowest)) ++best;

  const partition::L2Columns columns{posf.data(), first_payload.data(), second_payload.data(), f.data()};
  double end_values[partition::kMaxPayload] = {};
  Scorer::payload(cache, end, end_values);
  std::vector<double> exact(count + partition::kScorePadding);
  const partition::ScoreSummary exact_summary = partition::score_normal_exact(
      columns, count, static_cast<double>(end), end_values[0], end_values[1], beta, exact.data());
  for (std::size_t i = 0; i < count; ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(exact[i])) << "start=" << pos[i] << " end=" << end;
      continue;
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(exact[i]), std::bit_cast<std::uint64_t>(expected[i]))
        << "start=" << pos[i] << " end=" << end;
  }

  std::vector<double> scores(count + partition::kScorePadding);
  const partition::ScoreSummary summary = Scorer::score(model, cache, batch, end, beta, scores.data());
  for (const partition::ScoreSummary& s : {exact_summary, summary}) {
    EXPECT_EQ(s.all_finite(beta), finite);
    if (!finite) continue;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(s.min_score), std::bit_cast<std::uint64_t>(lowest));
    EXPECT_EQ(s.best, best);
    const double f_t = beta + lowest;
    EXPECT_EQ(s.max_score < f_t, highest < f_t);
  }
  if (!finite) return;
  const double f_t = beta + lowest;
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(scores[i] < f_t, expected[i] < f_t) << "start=" << pos[i] << " end=" << end;
  }
}

template <class M>
class NormalScorer : public ::testing::Test {};
using NormalModels = ::testing::Types<CostNormalMeanVar, CostNormalFullCov>;
TYPED_TEST_SUITE(NormalScorer, NormalModels);

TYPED_TEST(NormalScorer, MatchesTheModelBitForBit) {
  const std::vector<double> x = awkward_series();
  auto s = make_series(x);
  for (ReproMode mode : {ReproMode::Balanced, ReproMode::Strict}) {
    const TypeParam model(mode);
    auto cache = model.precompute(*s->view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    std::mt19937_64 rng(3);
    // Batches of 1 to n starts, ending inside and after every stretch.
    for (std::uint64_t end = 1; end <= s->n; end += (end < 24 ? 1 : 7)) {
      for (std::uint64_t first : {std::uint64_t{0}, end / 2, end - 1}) {
        expect_scores_match(model, *cache, first, end, rng);
        expect_scores_match(model, *cache, first, end, rng, FChoice::Ties);
        expect_scores_match(model, *cache, first, end, rng, FChoice::AtThreshold);
      }
    }
    expect_scores_match(model, *cache, 0, s->n, rng);
  }
}

TYPED_TEST(NormalScorer, SegmentsOfOneRowAndConstantRunsCostTheFloor) {
  auto s = make_series(std::vector<double>(40, -2.5));
  const TypeParam model;
  auto cache = model.precompute(*s->view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  std::mt19937_64 rng(5);
  expect_scores_match(model, *cache, 0, 40, rng);
  EXPECT_EQ(model.segment_cost(*cache, 0, 1), std::log(costs::kVarianceFloor));
  EXPECT_EQ(model.segment_cost(*cache, 0, 40), std::log(costs::kVarianceFloor) * 40.0);
}

// The detectors answer exactly as with one model call per start (see
// expect_same_search), with and without pruning, a minimum segment length
// and a change-point limit.
template <class Fast, class Plain>
bool expect_same_search(const std::vector<double>& x, const Constraints& constraints, bool prune, double beta) {
  return lunor::test::expect_same_search<Fast, Plain>(pelt::run_pelt_penalized, pelt::run_pelt_penalized, x, 1,
                                                      constraints, prune, beta);
}

TEST(NormalScorerSearch, DetectorsAnswerAsWithOneCallPerStart) {
  std::mt19937_64 rng(11);
  // The awkward stretches without the overflow, which ends a search early.
  std::vector<double> awkward = awkward_series();
  for (double& v : awkward) v = std::fabs(v) > 1e120 ? std::copysign(1e100, v) : v;
  std::vector<std::vector<double>> series = {awkward};
  for (std::uint64_t segment : {5u, 30u}) {
    std::vector<double> x = piecewise(600, 1, segment, 3.0, 1.0, rng());
    // Spread changes too: every other block is ten times wider.
    for (std::size_t t = 0; t < x.size(); ++t) x[t] *= ((t / (3 * segment)) % 2) ? 10.0 : 1.0;
    series.push_back(std::move(x));
  }
  for (const auto& x : series) {
    for (bool prune : {true, false}) {
      for (double beta : {0.5, 3.0 * std::log(static_cast<double>(x.size())), 200.0}) {
        SCOPED_TRACE(testing::Message() << "n=" << x.size() << " prune=" << prune << " beta=" << beta);
        Constraints c;
        EXPECT_TRUE((expect_same_search<CostNormalMeanVar, PlainMeanVar>(x, c, prune, beta)));
        EXPECT_TRUE((expect_same_search<CostNormalFullCov, PlainFullCov>(x, c, prune, beta)));
        c.min_segment_len = 4;
        c.max_change_points = 7;
        expect_same_search<CostNormalMeanVar, PlainMeanVar>(x, c, prune, beta);
        expect_same_search<CostNormalFullCov, PlainFullCov>(x, c, prune, beta);
      }
    }
  }
}

// A segment whose squares overflow gives a NaN cost: the batch is redone one
// start at a time and the search reports the model's error.
TEST(NormalScorerSearch, OverflowedCostIsReportedAsByTheModel) {
  std::vector<double> x(50, 1.0);
  x[20] = 1e200;
  x[21] = -1e200;
  Constraints c;
  EXPECT_FALSE((expect_same_search<CostNormalMeanVar, PlainMeanVar>(x, c, true, 5.0)));
  EXPECT_FALSE((expect_same_search<CostNormalFullCov, PlainFullCov>(x, c, true, 5.0)));
}

}  // namespace
