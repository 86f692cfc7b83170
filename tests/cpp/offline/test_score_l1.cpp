// The L1 median batch scorer must give the model's segment_cost plus F bit
// for bit for every start of every batch it is offered, whatever it carried
// over from earlier batches, and the searches must answer exactly as they do
// when every cost is asked of the model one start at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "offline/pelt.hpp"
#include "offline/score_l1.hpp"
#include "support.hpp"

namespace lunor::test {
namespace {

// The same model under another name: the searches score it through the
// generic one-call-per-start scorer.
struct PlainL1 : CostL1Median {
  using CostL1Median::CostL1Median;
};
static_assert(CostModel<PlainL1>);

const char* mode_name(ReproMode mode) { return mode == ReproMode::Strict ? "Strict" : "Balanced"; }

// Columns of the kinds that trouble a median scorer: few distinct values
// (ties everywhere, both zeros), values over many binades (the order of the
// deviation sums shows in the last bits) and plain noise with level shifts.
enum class Kind { Ties, Binades, Noise };

std::vector<double> column_values(Kind kind, std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double few[] = {-0.0, 0.0, 1.0, -1.0, 2.5, 0.0, -0.0, 1e-300};
  std::vector<double> x(n * d);
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < d; ++j) {
      double v = 0.0;
      switch (kind) {
        case Kind::Ties:
          v = few[rng() % 8];
          break;
        case Kind::Binades:
          v = std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000),
                         static_cast<int>(rng() % 90) - 30);
          break;
        case Kind::Noise:
          v = gauss(rng) + ((t / 37 + j) % 2 == 0 ? 0.0 : 4.0);
          break;
      }
      x[t * d + j] = v;
    }
  }
  return x;
}

// Scores the batch of `positions` at `end` with the scorer and checks every
// score and the summary against the model.
void expect_batch(partition::ScoreBatch<CostL1Median>& scorer, const CostL1Median& model, const L1MedianCache& cache,
                  const std::vector<std::uint64_t>& positions, std::uint64_t end, std::mt19937_64& rng,
                  partition::BatchPause* pause = nullptr) {
  SCOPED_TRACE(testing::Message() << "end=" << end << " starts=" << positions.size() << " first="
                                  << (positions.empty() ? 0 : positions.front()));
  std::normal_distribution<double> gauss(0.0, 10.0);
  std::vector<double> f(positions.size());
  // Round F values tie the objectives of several starts now and then.
  for (double& v : f) v = std::round(gauss(rng)) * 0.5;
  // Whatever stands behind the batch must not matter.
  BatchArrays arrays(positions, f, end + 12345, std::numeric_limits<double>::quiet_NaN());
  const partition::ScoreSummary summary =
      scorer.score(model, cache, arrays.batch, end, 0.5, arrays.scores.data(), pause);
  expect_scores_of_model(model, cache, arrays.pos.data(), arrays.f.data(), positions.size(), end, 0.5,
                         arrays.scores.data(), summary);
}

// A scorer fed the batches of a pass: at each target a few starts drop out
// at random, the previous target joins, and the targets advance by one row
// or by a jump (blocks of new rows inserted one by one or sorted and
// merged). Long runs without drops make the batches wider than a few groups
// of lanes; the random drops move the oldest start and make the scorer
// shed rows. Between passes the same scorer is offered batches it cannot
// continue (an earlier end, an older first start, another cache).
TEST(L1MedianScorer, MatchesTheModelBitForBit) {
  constexpr std::uint64_t n = 400;
  std::mt19937_64 rng(3);
  for (const Kind kind : {Kind::Ties, Kind::Binades, Kind::Noise}) {
    for (const std::uint64_t d : {1u, 2u, 3u}) {
      for (const ReproMode mode : {ReproMode::Balanced, ReproMode::Strict}) {
        SCOPED_TRACE(testing::Message() << "kind=" << static_cast<int>(kind) << " d=" << d << " " << mode_name(mode));
        auto s = make_series(column_values(kind, n, d, 17 * d + static_cast<std::uint64_t>(kind)), d);
        const CostL1Median model(mode);
        auto cache = model.precompute(*s->view, CachePolicyFull{});
        ASSERT_TRUE(cache.ok());
        partition::ScoreBatch<CostL1Median> scorer;
        for (const std::uint64_t step : {1u, 5u, 13u}) {
          for (const double drop : {0.0, 0.1, 0.5}) {
            std::vector<std::uint64_t> starts = {rng() % 30};
            for (std::uint64_t end = starts[0] + 1; end <= n; end += step) {
              if (::testing::Test::HasFailure()) return;
              expect_batch(scorer, model, *cache, starts, end, rng);
              std::vector<std::uint64_t> kept;
              for (const std::uint64_t p : starts) {
                if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) >= drop) kept.push_back(p);
              }
              kept.push_back(end);
              starts = std::move(kept);
              if (starts.size() > 150) starts.erase(starts.begin(), starts.begin() + 50);
            }
          }
        }
        // Batches that do not follow the last one: an earlier end, a first
        // start older than the scorer's rows, single starts, the whole series.
        expect_batch(scorer, model, *cache, {0, 1, 2, 3, 5, 8, 13, 21}, 34, rng);
        expect_batch(scorer, model, *cache, {10, 11, 12}, 200, rng);
        expect_batch(scorer, model, *cache, {0, 100}, 200, rng);
        expect_batch(scorer, model, *cache, {199}, 200, rng);
        expect_batch(scorer, model, *cache, {0}, n, rng);
        // Another cache at once, then this one again.
        const CostL1Median other_model(mode);
        auto other = make_series(column_values(Kind::Noise, 50, d, 99), d);
        auto other_cache = other_model.precompute(*other->view, CachePolicyFull{});
        ASSERT_TRUE(other_cache.ok());
        expect_batch(scorer, other_model, *other_cache, {0, 7, 20}, 50, rng);
        expect_batch(scorer, model, *cache, {0, 7, 20}, 50, rng);
      }
    }
  }
}

// Batches over windows long enough to be scored in parts between which the
// pause is asked: the scores are those of the model, bit for bit, and a
// batch abandoned midway leaves the scorer's windows fit for the next one.
TEST(L1MedianScorer, BatchesScoredInPartsMatchTheModel) {
  constexpr std::uint64_t n = 4000;
  std::mt19937_64 rng(8);
  for (const Kind kind : {Kind::Ties, Kind::Binades, Kind::Noise}) {
    for (const std::uint64_t d : {1u, 2u}) {
      for (const ReproMode mode : {ReproMode::Balanced, ReproMode::Strict}) {
        SCOPED_TRACE(testing::Message() << "kind=" << static_cast<int>(kind) << " d=" << d << " " << mode_name(mode));
        auto s = make_series(column_values(kind, n, d, 5 * d + static_cast<std::uint64_t>(kind)), d);
        const CostL1Median model(mode);
        auto cache = model.precompute(*s->view, CachePolicyFull{});
        ASSERT_TRUE(cache.ok());
        partition::ScoreBatch<CostL1Median> scorer;
        // 150 starts below row 2850, a part boundary cutting
        // through the batch several times; then the targets advance.
        std::vector<std::uint64_t> starts;
        for (std::uint64_t p = 0; starts.size() < 150; p += 1 + rng() % 19) starts.push_back(p);
        CountingPause going(true);
        for (const std::uint64_t end : {3000u, 3001u, 3500u, 4000u}) {
          expect_batch(scorer, model, *cache, starts, end, rng, &going);
        }
        EXPECT_GE(going.asked, 8u);
        CountingPause halting(false);
        BatchArrays arrays(starts, std::vector<double>(starts.size(), 0.0), n + 1, 0.0);
        (void)scorer.score(model, *cache, arrays.batch, 3800, 0.5, arrays.scores.data(), &halting);
        EXPECT_EQ(halting.asked, 1u);
        expect_batch(scorer, model, *cache, starts, 3900, rng, &going);
      }
    }
  }
}

// Medians or deviations that overflow: the midpoint of -1.5e308 and 1.5e308
// is +inf, so the deviations are infinite and the compensated sum NaN. The
// scores carry that (NaN where the model answers NaN), and the batch reads
// as not finite.
TEST(L1MedianScorer, OverflowedCostsReachTheSummary) {
  std::vector<double> x(60, 1.0);
  x[30] = 1.5e308;
  x[31] = -1.5e308;
  auto s = make_series(x);
  std::mt19937_64 rng(5);
  for (const ReproMode mode : {ReproMode::Balanced, ReproMode::Strict}) {
    SCOPED_TRACE(mode_name(mode));
    const CostL1Median model(mode);
    auto cache = model.precompute(*s->view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    partition::ScoreBatch<CostL1Median> scorer;
    // [30, 32) has the infinite median; longer segments around it the huge
    // deviations.
    expect_batch(scorer, model, *cache, {0, 20, 29, 30, 31}, 32, rng);
    expect_batch(scorer, model, *cache, {0, 20, 29, 30, 31, 32}, 33, rng);
  }
}

// The detectors answer exactly as with one model call per start (see
// expect_same_search), with and without pruning, under a minimum segment
// length and a change-point limit (the batch is then a gathered subset), and
// on a jump grid (the targets advance by several rows).
TEST(L1MedianScorerSearch, DetectorsAnswerAsWithOneCallPerStart) {
  std::mt19937_64 rng(11);
  struct Case {
    std::string name;
    std::vector<double> x;
    std::uint64_t d;
    double scale = 1.0;  // of the values, and so of the penalty
  };
  std::vector<Case> cases;
  cases.push_back({"changes every 30", piecewise(400, 1, 30, 3.0, 1.0, rng()), 1});
  cases.push_back({"no change", piecewise(300, 1, 300, 0.0, 1.0, rng()), 1});
  cases.push_back({"two columns", piecewise(300, 2, 25, 2.0, 1.0, rng()), 2});
  cases.push_back({"ties and zeros", column_values(Kind::Ties, 300, 1, rng()), 1});
  cases.push_back({"binades over three columns", column_values(Kind::Binades, 200, 3, rng()), 3});
  // Outliers that a pruned start's floor cannot rule out at the next
  // target, and values beyond the floor's range (2^950), where held starts
  // are always scored: both make held starts the best now and then.
  std::vector<double> spikes = piecewise(300, 1, 40, 3.0, 1.0, rng());
  for (std::size_t t = 7; t < spikes.size(); t += 23) spikes[t] += (t % 2 == 0 ? 60.0 : -45.0);
  cases.push_back({"spikes", spikes, 1});
  std::vector<double> huge = piecewise(300, 1, 20, 3.0, 1.0, rng());
  for (double& v : huge) v = std::ldexp(v, 950);
  cases.push_back({"beyond the floor's range", huge, 1, std::ldexp(1.0, 950)});
  for (const auto& c : cases) {
    for (const ReproMode mode : {ReproMode::Balanced, ReproMode::Strict}) {
      for (const bool prune : {true, false}) {
        for (const int limits : {0, 1, 2}) {
          const double beta =
              3.0 * std::log(static_cast<double>(c.x.size() / c.d)) * static_cast<double>(c.d) * c.scale;
          SCOPED_TRACE(testing::Message() << c.name << " " << mode_name(mode) << " prune=" << prune
                                          << " limits=" << limits);
          Constraints constraints;
          if (limits == 1) {
            constraints.min_segment_len = 4;
            constraints.max_change_points = 9;
          } else if (limits == 2) {
            constraints.jump = 11;
          }
          EXPECT_TRUE((expect_same_search<CostL1Median, PlainL1>(pelt::run_pelt_penalized, pelt::run_pelt_penalized,
                                                                 c.x, c.d, constraints, prune, beta,
                                                                 CostL1Median(mode), PlainL1(mode))));
        }
      }
    }
  }
}

// The floor under a start's next score: for every start and end of short
// series of each kind, in both modes and with F of either sign and of very
// different sizes, the score one row later is never below the floor given
// from the score now, and the floor is given.
TEST(L1NextScoreFloor, NeverAboveTheNextScore) {
  struct Case {
    const char* name;
    std::vector<double> x;
    std::uint64_t d;
  };
  std::vector<double> subnormal = column_values(Kind::Noise, 70, 1, 5);
  for (double& v : subnormal) v = std::ldexp(v, -1060);
  std::vector<double> near_limit = column_values(Kind::Noise, 70, 1, 6);
  for (double& v : near_limit) v = std::ldexp(v, 897);
  std::vector<double> offset = column_values(Kind::Noise, 70, 1, 7);
  for (double& v : offset) v += 1e12;
  const std::vector<Case> cases = {
      {"ties and zeros", column_values(Kind::Ties, 70, 1, 1), 1},
      {"binades over two columns", column_values(Kind::Binades, 70, 2, 2), 2},
      {"noise with level shifts", column_values(Kind::Noise, 70, 3, 3), 3},
      {"subnormal deviations", subnormal, 1},
      {"values near the limit", near_limit, 1},
      {"far from zero", offset, 1},
  };
  const double beta = 3.5;
  const double fs[] = {-beta, 0.0, std::ldexp(1.0, -1070), 0.75, 1e4, 1e15, -1e15};
  for (const Case& c : cases) {
    for (const ReproMode mode : {ReproMode::Balanced, ReproMode::Strict}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << mode_name(mode));
      const CostL1Median model(mode);
      auto s = make_series(c.x, c.d);
      auto cache = model.precompute(*s->view, CachePolicy{});
      ASSERT_TRUE(cache.ok());
      const partition::L1NextScoreFloor floor(*cache, beta);
      const std::uint64_t n = cache->n;
      std::uint64_t checked = 0;
      for (std::uint64_t tau = 0; tau + 1 < n; ++tau) {
        for (std::uint64_t end = tau + 1; end < n; ++end) {
          const double now = model.segment_cost(*cache, tau, end);
          const double next = model.segment_cost(*cache, tau, end + 1);
          for (const double f : fs) {
            const double given = floor(now + f, f, end - tau);
            ASSERT_GT(given, -std::numeric_limits<double>::infinity());
            ASSERT_LE(given, next + f) << "tau=" << tau << " end=" << end << " f=" << f;
            ++checked;
          }
        }
      }
      EXPECT_EQ(checked, (n - 1) * n / 2 * std::size(fs));
    }
  }
}

// No floor where a skipped score could have failed: values, F or beta too
// large for every score and objective to be finite, or a value that is not
// a number.
TEST(L1NextScoreFloor, GivenOnlyWhereEveryScoreIsFinite) {
  struct Case {
    const char* name;
    double value;  // one row of a short series of ones
    double beta;
    double f;
    bool given;
  };
  const double kInf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"within range", std::ldexp(1.0, 900), 2.0, 1.0, true},
      {"a value past 2^900", std::ldexp(1.0, 901), 2.0, 1.0, false},
      {"a NaN", std::numeric_limits<double>::quiet_NaN(), 2.0, 1.0, false},
      {"beta past 2^1000", 1.0, std::ldexp(1.0, 1001), 1.0, false},
      {"F past 2^1000", 1.0, 2.0, -std::ldexp(1.0, 1001), false},
      {"an infinite F", 1.0, 2.0, kInf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(12, 1.0);
    x[5] = c.value;
    L1MedianCache cache;
    cache.n = x.size();
    cache.d = 1;
    cache.cells = x;
    const partition::L1NextScoreFloor floor(cache, c.beta);
    EXPECT_EQ(floor(c.f + 3.0, c.f, 4) > -kInf, c.given);
  }
}

// A segment whose cost overflows: the batch is redone one start at a time
// and the search reports the model's error.
TEST(L1MedianScorerSearch, OverflowedCostIsReportedAsByTheModel) {
  std::vector<double> x(50, 1.0);
  x[20] = 1.5e308;
  x[21] = -1.5e308;
  for (const ReproMode mode : {ReproMode::Balanced, ReproMode::Strict}) {
    SCOPED_TRACE(mode_name(mode));
    EXPECT_FALSE((expect_same_search<CostL1Median, PlainL1>(pelt::run_pelt_penalized, pelt::run_pelt_penalized, x, 1,
                                                            Constraints{}, true, 5.0, CostL1Median(mode),
                                                            PlainL1(mode))));
  }
}

}  // namespace
}  // namespace lunor::test
