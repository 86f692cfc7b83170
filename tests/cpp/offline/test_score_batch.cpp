// The vector scorers of the prefix-sum models against the models' own
// segment_cost, bit for bit, across dimensions and on data that rounds,
// ties and overflows (for the L2 cost over several dimensions, the exact
// scorer; the searches' scorer there must make its decisions).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "offline/score_batch.hpp"
#include "support.hpp"

namespace lunor::test {
namespace {

// n rows of d columns, each column of its own kind: a huge offset with tiny
// noise (residues round below zero), noise over many scales, and stretches
// of a constant and of values whose squares overflow.
std::vector<double> awkward_columns(std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> x(n * d);
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < d; ++j) {
      double v = gauss(rng) * std::pow(10.0, static_cast<double>((t + j) % 7));
      if (j % 3 == 1) v = 1e8 + gauss(rng) * 1e-4;
      if (t >= 120 && t < 170) v = 3.25 + static_cast<double>(j);
      if (j == 2 && t >= 200 && t < 210) v = (t % 2 ? 1.0 : -1.0) * 1e200;
      x[t * d + j] = v;
    }
  }
  return x;
}

template <class M>
class MomentScorer : public ::testing::Test {};
using MomentModels = ::testing::Types<CostL2Mean, CostRank>;
TYPED_TEST_SUITE(MomentScorer, MomentModels);

TYPED_TEST(MomentScorer, MatchesTheModelBitForBit) {
  using Batch = partition::ScoreBatch<TypeParam>;
  const TypeParam model;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> gauss(0.0, 10.0);
  for (const std::uint64_t d : {1u, 2u, 3u, 5u, 8u}) {
    auto s = make_series(awkward_columns(300, d, d), d);
    auto cache = model.precompute(*s->view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    const std::size_t width = Batch::payload_width(*cache, s->n);
    // The L2 cost over several dimensions also carries each start's
    // prefixes of squares added over the dimensions.
    ASSERT_EQ(width, 2 * d + (std::is_same_v<TypeParam, CostL2Mean> && d > 1 ? 1 : 0));
    for (const std::uint64_t end : {2u, 57u, 121u, 169u, 205u, 211u, 299u, 300u}) {
      for (const std::uint64_t first : {std::uint64_t{0}, end / 3, end - 1}) {
        SCOPED_TRACE(testing::Message() << "d=" << d << " end=" << end << " first=" << first);
        // The scorer may read and write kScorePadding entries behind each array.
        const std::size_t count = end - first;
        const std::size_t room = count + partition::kScorePadding;
        std::vector<std::uint64_t> pos(room, 0);
        std::vector<double> posf(room, 0.0);
        std::vector<double> f(room, 0.0);
        std::vector<std::vector<double>> payload(width, std::vector<double>(room, 0.0));
        for (std::size_t i = 0; i < count; ++i) {
          pos[i] = first + i;
          posf[i] = static_cast<double>(pos[i]);
          f[i] = gauss(rng);
          double values[partition::kMaxPayload] = {};
          Batch::payload(*cache, pos[i], values);
          for (std::size_t k = 0; k < width; ++k) payload[k][i] = values[k];
        }
        partition::StartBatch batch;
        batch.positions = pos.data();
        batch.positions_f64 = posf.data();
        batch.f = f.data();
        for (std::size_t k = 0; k < width; ++k) batch.payload[k] = payload[k].data();
        batch.count = count;
        std::vector<double> scores(room);
        const partition::ScoreSummary summary = Batch::score(model, *cache, batch, end, 0.5, scores.data());
        if constexpr (std::is_same_v<TypeParam, CostL2Mean>) {
          if (d > 1) {
            // The searches' scorer may approximate scores that decide
            // nothing: the exact one must match the model, and the
            // searches' one its decisions.
            std::vector<double> exact(room);
            const partition::ScoreSummary exact_summary = partition::score_l2_multivariate_exact(
                partition::MomentPayload::columns(*cache, batch, end), count, static_cast<double>(end), 0.5,
                exact.data());
            expect_scores_of_model(model, *cache, pos.data(), f.data(), count, end, 0.5, exact.data(),
                                   exact_summary);
            expect_same_decisions(exact, exact_summary, scores, summary, count, 0.5);
            continue;
          }
        }
        expect_scores_of_model(model, *cache, pos.data(), f.data(), count, end, 0.5, scores.data(), summary);
      }
    }
  }
}

// The one-dimensional L2 scorer on short batches of every length up to a few
// vectors (so every split into whole blocks and a last, partial or
// overlapping one): scores, smallest, largest and best start to the bit, and
// a single NaN or infinite score at any position marks the batch as not
// finite.
TEST(L2Scorer, ShortBatchesOfEveryLength) {
  constexpr double kBeta = 0.5;
  constexpr double kEnd = 64.0;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> gauss(0.0, 3.0);
  const std::size_t room = 40 + partition::kScorePadding;
  std::vector<double> position(room), sum(room), square(room), f(room);
  for (std::size_t i = 0; i < room; ++i) {
    position[i] = static_cast<double>(i);
    sum[i] = gauss(rng);
    square[i] = sum[i] * sum[i] + 50.0;
    // Several starts tie on the objective, so the first of them must win.
    f[i] = std::round(gauss(rng)) * 0.25;
  }
  const double sum_end = 1.0;
  const double square_end = 200.0;
  const auto expected_score = [&](std::size_t i) {
    const double m = kEnd - position[i];
    const double a = sum_end - sum[i];
    const double b = square_end - square[i];
    const double total = b - a * a / m;
    return (0.0 > total ? 0.0 : total) + f[i];
  };
  const double kNotFinite[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  for (std::size_t count = 1; count <= 40; ++count) {
    SCOPED_TRACE(testing::Message() << "count=" << count);
    std::vector<double> scores(room);
    const partition::L2Columns columns{position.data(), sum.data(), square.data(), f.data()};
    const partition::ScoreSummary summary =
        partition::score_l2_univariate(columns, count, kEnd, sum_end, square_end, kBeta, scores.data());
    ASSERT_TRUE(summary.all_finite(kBeta));
    double low = INFINITY;
    double high = -INFINITY;
    for (std::size_t i = 0; i < count; ++i) {
      const double s = expected_score(i);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(scores[i]), std::bit_cast<std::uint64_t>(s)) << "start " << i;
      low = std::min(low, s);
      high = std::max(high, s);
    }
    EXPECT_EQ(summary.min_score, low);
    EXPECT_EQ(summary.max_score, high);
    std::size_t best = 0;
    while (!(kBeta + scores[best] == kBeta + low)) ++best;
    EXPECT_EQ(summary.best, best);

    for (const double bad : kNotFinite) {
      for (std::size_t at = 0; at < count; ++at) {
        const double kept = f[at];
        f[at] = bad;
        const partition::ScoreSummary broken =
            partition::score_l2_univariate(columns, count, kEnd, sum_end, square_end, kBeta, scores.data());
        f[at] = kept;
        EXPECT_FALSE(broken.all_finite(kBeta)) << "non-finite score at " << at;
      }
    }
  }
}

// The scorer that asks the model for each cost, given a pause: asked between
// parts of a batch whose costs read long segments (AR above order 1), it
// leaves every score and the summary as without it, and a refusal ends the
// batch at once.
TEST(EachStartScorer, APauseBetweenPartsChangesNoScore) {
  constexpr std::uint64_t n = 6000;
  std::mt19937_64 rng(12);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> x(2 * n);
  for (double& v : x) v = gauss(rng);
  auto s = make_series(x, 2);
  const CostAR model(3, ReproMode::Balanced);
  auto cache = model.precompute(*s->view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  std::vector<std::uint64_t> starts;
  std::vector<double> f;
  for (std::uint64_t p = 0; p < 120 * 40; p += 40) {
    starts.push_back(p);
    f.push_back(std::round(gauss(rng)) * 0.25);
  }
  const std::size_t count = starts.size();
  BatchArrays arrays(starts, f, 0, 0.0);
  using Batch = partition::ScoreBatch<CostAR>;
  const partition::ScoreSummary expected = Batch::score(model, *cache, arrays.batch, n, 0.5, arrays.scores.data());
  const std::vector<double> plain = arrays.scores;
  CountingPause going(true);
  std::vector<double> paused(arrays.scores.size());
  const partition::ScoreSummary summary = Batch::score(model, *cache, arrays.batch, n, 0.5, paused.data(), &going);
  EXPECT_GE(going.asked, 2u);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(paused[i]), std::bit_cast<std::uint64_t>(plain[i])) << "start " << i;
  }
  EXPECT_EQ(summary.best, expected.best);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(summary.min_score), std::bit_cast<std::uint64_t>(expected.min_score));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(summary.max_score), std::bit_cast<std::uint64_t>(expected.max_score));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(summary.sum), std::bit_cast<std::uint64_t>(expected.sum));
  CountingPause halting(false);
  (void)Batch::score(model, *cache, arrays.batch, n, 0.5, paused.data(), &halting);
  EXPECT_EQ(halting.asked, 1u);
}

// How far a one-dimensional L2 score can fall from one target to the next:
// for every start at least 2 rows before every target of series of several
// kinds, in both modes and with F of either sign and very different sizes,
// the score one row later is never below the score now less the bound
// given for the start's own magnitudes, and the bound is given.
TEST(L2NextScoreFall, NeverExceeded) {
  struct Case {
    const char* name;
    double scale;
    double offset;
    double level;  // size of the level shifts
  };
  const Case cases[] = {
      {"noise with level shifts", 1.0, 0.0, 3.0},
      {"far from zero", 1e-3, 1e9, 1.0},  // residues round below zero
      {"tiny", 0x1p-1000, 0.0, 2.0},
      {"large", 0x1p200, 0.0, 5.0},
      {"constant stretches", 0.0, 0.0, 7.0},
  };
  const double beta = 3.5;
  const double fs[] = {-beta, 0.0, 0.75, 1e4, 1e15};
  for (const Case& c : cases) {
    for (const ReproMode mode : {ReproMode::Balanced, ReproMode::Strict}) {
      SCOPED_TRACE(testing::Message() << c.name << (mode == ReproMode::Strict ? " Strict" : " Balanced"));
      std::mt19937_64 rng(3);
      std::normal_distribution<double> gauss(0.0, 1.0);
      std::vector<double> x(90);
      double level = 0.0;
      for (std::size_t t = 0; t < x.size(); ++t) {
        if (t % 13 == 0) level = c.level * gauss(rng);
        x[t] = c.offset + (level + gauss(rng) * (c.scale == 0.0 ? 0.0 : 1.0)) * (c.scale == 0.0 ? 1.0 : c.scale);
      }
      const CostL2Mean model(mode);
      auto s = make_series(x, 1);
      auto cache = model.precompute(*s->view, CachePolicyFull{});
      ASSERT_TRUE(cache.ok());
      const std::uint64_t n = cache->n;
      std::uint64_t checked = 0;
      for (std::uint64_t t = 2; t < n; ++t) {
        for (std::uint64_t tau = 0; tau + 2 <= t; ++tau) {
          const double now_cost = model.segment_cost(*cache, tau, t);
          const double next_cost = model.segment_cost(*cache, tau, t + 1);
          for (const double f : fs) {
            const double now = now_cost + f;
            const double next = next_cost + f;
            partition::L2StartMagnitudes own;
            own.sum_squared = cache->sum_prefix[tau] * cache->sum_prefix[tau];
            own.square = std::fabs(cache->sq_prefix[tau]);
            own.f = std::fabs(f);
            const double fall = partition::l2_next_score_fall(*cache, t, std::fabs(now), own, beta);
            ASSERT_LT(fall, std::numeric_limits<double>::infinity());
            ASSERT_GE(next, now - fall) << "tau=" << tau << " t=" << t << " f=" << f;
            ++checked;
          }
        }
      }
      EXPECT_EQ(checked, (n - 2) * (n - 1) / 2 * std::size(fs));
    }
  }
}

// No bound where a score at the next target might not be finite: prefixes,
// F or beta too large, or not a number.
TEST(L2NextScoreFall, GivenOnlyWhereScoresStayFinite) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double value;  // one row of a short series of ones
    partition::L2StartMagnitudes group;
    double beta;
    bool given;
  };
  const Case cases[] = {
      {"moderate", 1.0, {1.0, 1.0, 1.0}, 2.0, true},
      {"squares past 2^440", std::ldexp(1.0, 221), {1.0, 1.0, 1.0}, 2.0, false},
      {"a NaN among the group's bounds", 1.0, {1.0, std::numeric_limits<double>::quiet_NaN(), 1.0}, 2.0, false},
      {"a group square past 2^440", 1.0, {1.0, std::ldexp(1.0, 441), 1.0}, 2.0, false},
      {"a group sum past 2^440", 1.0, {std::ldexp(1.0, 882), 1.0, 1.0}, 2.0, false},
      {"F past 2^960", 1.0, {1.0, 1.0, std::ldexp(1.0, 961)}, 2.0, false},
      {"beta past 2^960", 1.0, {1.0, 1.0, 1.0}, std::ldexp(1.0, 961), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(12, 1.0);
    x[5] = c.value;
    const CostL2Mean model;
    auto s = make_series(x, 1);
    auto cache = model.precompute(*s->view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    EXPECT_EQ(partition::l2_next_score_fall(*cache, 8, 3.0, c.group, c.beta) < kInf, c.given);
  }
}

}  // namespace
}  // namespace lunor::test
