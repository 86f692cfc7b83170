// The screened L2 scorer over several dimensions approximates most scores;
// it must still give the searches everything the exact scorer gives them:
// the same finiteness, smallest score (to the bit), best start, and side of
// F[t] for every start and for the largest score. And PELT and FPOP must
// answer exactly as with one model call per start.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "offline/fpop.hpp"
#include "offline/pelt.hpp"
#include "offline/score_screen.hpp"
#include "support.hpp"

namespace lunor::test {
namespace {

using partition::MomentColumns;
using partition::ScoreSummary;
using L2Batch = partition::ScoreBatch<CostL2Mean>;

// A batch of starts [first, end) of a series, as the searches lay it out,
// with the scorers' padding behind every array.
struct Batch {
  std::vector<double> position;
  std::vector<double> f;
  std::vector<std::vector<double>> payload;
  MomentColumns columns{};
  std::size_t count = 0;
};

// How a case picks F.
enum class FChoice {
  Random,
  // Every score 7 up to rounding: ties at the smallest score.
  Ties,
  // The first score 7, every other F[t] = beta + 7 up to rounding.
  AtThreshold,
  // The first score 7, the middle one F[t] up to rounding and the largest,
  // the others between.
  LargestAtThreshold,
};

struct BatchCase {
  std::string name;
  std::function<double(std::mt19937_64&, std::uint64_t t, std::uint64_t j)> value;
  FChoice f_choice = FChoice::Random;
  double beta = 0.5;
  // Applied to the finished batch (NaN payloads, starts at the end, ...).
  std::function<void(Batch&)> edit = nullptr;
  // Applied to the prefixes before the batch is made (as if the batch
  // belonged to a late stretch of a long series, ...).
  std::function<void(L2Cache&)> edit_prefixes = nullptr;
};

// The prefix of squares of dimension j at t moved by shift(j, t), and every
// prefix sum by sum_shift: with a constant shift, the prefixes of a late
// stretch of a long series whose earlier values lay far from the median.
std::function<void(L2Cache&)> shifted_prefixes(std::function<double(std::uint64_t j, std::uint64_t t)> shift,
                                               double sum_shift) {
  return [=](L2Cache& cache) {
    const std::uint64_t stride = cache.n + 1;
    for (std::uint64_t j = 0; j < cache.d; ++j) {
      for (std::uint64_t t = 0; t < stride; ++t) {
        cache.sq_prefix[j * stride + t] += shift(j, t);
        cache.sum_prefix[j * stride + t] += sum_shift;
      }
    }
  };
}

// Every prefix sum before 250 moved by shift in the last dimension.
std::function<void(L2Cache&)> early_sums_moved_by(double shift) {
  return [=](L2Cache& cache) {
    const std::uint64_t stride = cache.n + 1;
    for (std::uint64_t t = 0; t < 250; ++t) cache.sum_prefix[(cache.d - 1) * stride + t] += shift;
  };
}

// Start i's prefix of squares in dimension j set to v, and its combined
// column with it (as the searches would have pushed it).
void set_square(Batch& b, std::size_t j, std::size_t i, double v) {
  b.payload[2 * j + 1][i] = v;
  const std::size_t d = b.columns.d;
  if (d < 2) return;
  double squares[partition::kMaxPayload / 2] = {};
  for (std::size_t k = 0; k < d; ++k) squares[k] = b.payload[2 * k + 1][i];
  b.payload[2 * d][i] = partition::combined_squares(squares, d, 1);
}

Batch make_batch(const CostL2Mean& model, const L2Cache& cache, std::uint64_t first, std::uint64_t end,
                 FChoice choice, double beta, std::mt19937_64& rng) {
  Batch b;
  b.count = end - first;
  const std::size_t room = b.count + partition::kScorePadding;
  const std::size_t width = L2Batch::payload_width(cache, cache.n);
  b.position.assign(room, 0.0);
  b.f.assign(room, 0.0);
  b.payload.assign(width, std::vector<double>(room, 0.0));
  std::normal_distribution<double> gauss(0.0, 10.0);
  for (std::size_t i = 0; i < b.count; ++i) {
    const std::uint64_t p = first + i;
    b.position[i] = static_cast<double>(p);
    double level = choice == FChoice::AtThreshold && i != 0 ? 7.0 + beta : 7.0;
    if (choice == FChoice::LargestAtThreshold && i != 0) level = i == b.count / 2 ? 7.0 + beta : 7.0 + beta / 2;
    b.f[i] = choice == FChoice::Random ? gauss(rng) : level - model.segment_cost(cache, p, end);
    double values[partition::kMaxPayload] = {};
    L2Batch::payload(cache, p, values);
    for (std::size_t k = 0; k < width; ++k) b.payload[k][i] = values[k];
  }
  partition::StartBatch starts;
  starts.positions_f64 = b.position.data();
  starts.f = b.f.data();
  for (std::size_t k = 0; k < width; ++k) starts.payload[k] = b.payload[k].data();
  starts.count = b.count;
  b.columns = L2Batch::columns(cache, starts, end);
  return b;
}

void expect_case(const BatchCase& c, std::uint64_t d, std::uint64_t n, std::uint64_t first, std::uint64_t end) {
  SCOPED_TRACE(testing::Message() << c.name << " d=" << d << " starts [" << first << ", " << end << ")");
  std::mt19937_64 rng(d * 1000 + first);
  std::vector<double> x(n * d);
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t j = 0; j < d; ++j) x[t * d + j] = c.value(rng, t, j);
  }
  auto s = make_series(x, d);
  const CostL2Mean model;
  auto cache = model.precompute(*s->view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  if (c.edit_prefixes) c.edit_prefixes(*cache);
  Batch batch = make_batch(model, *cache, first, end, c.f_choice, c.beta, rng);
  if (c.edit) c.edit(batch);
  std::vector<double> exact(batch.count + partition::kScorePadding);
  std::vector<double> screened(batch.count + partition::kScorePadding);
  const double t = static_cast<double>(end);
  const ScoreSummary exact_summary =
      partition::score_l2_multivariate_exact(batch.columns, batch.count, t, c.beta, exact.data());
  const ScoreSummary summary = partition::score_l2_multivariate(batch.columns, batch.count, t, c.beta, screened.data());
  expect_same_decisions(exact, exact_summary, screened, summary, batch.count, c.beta);
}

double gauss(std::mt19937_64& rng) { return std::normal_distribution<double>(0.0, 1.0)(rng); }

std::vector<BatchCase> batch_cases() {
  const auto noise = [](std::mt19937_64& rng, std::uint64_t t, std::uint64_t j) {
    return gauss(rng) + ((t / 40 + j) % 2 ? 1.5 : -1.5);
  };
  std::vector<BatchCase> cases = {
      {"random", noise},
      {"ties at the smallest score", noise, FChoice::Ties},
      {"starts at the pruning threshold", noise, FChoice::AtThreshold},
      {"the largest score at the pruning threshold", noise, FChoice::LargestAtThreshold},
      {"the largest score at the pruning threshold, a large offset",
       [](std::mt19937_64& rng, std::uint64_t, std::uint64_t j) { return 1e5 * (j + 1.0) + gauss(rng); },
       FChoice::LargestAtThreshold},
      {"a large offset", [](std::mt19937_64& rng, std::uint64_t, std::uint64_t) { return 1e8 + gauss(rng) * 1e-4; }},
      {"constant runs", [](std::mt19937_64&, std::uint64_t t, std::uint64_t j) { return t < 150 ? 3.25 : -1.0 - j; }},
      {"constant runs, ties", [](std::mt19937_64&, std::uint64_t, std::uint64_t) { return 3.25; }, FChoice::Ties},
      {"huge values", [](std::mt19937_64& rng, std::uint64_t, std::uint64_t) { return gauss(rng) * 1e140; }},
      {"values whose squares overflow",
       [](std::mt19937_64& rng, std::uint64_t t, std::uint64_t) { return t == 200 ? 1e200 : gauss(rng); }},
      {"tiny values", [](std::mt19937_64& rng, std::uint64_t, std::uint64_t) { return gauss(rng) * 1e-160; }},
      {"tiny values, ties", [](std::mt19937_64& rng, std::uint64_t, std::uint64_t) { return gauss(rng) * 1e-160; },
       FChoice::Ties},
      {"scales from 1e-4 to 1e4",
       [](std::mt19937_64& rng, std::uint64_t t, std::uint64_t j) {
         return gauss(rng) * std::pow(10.0, static_cast<double>((t + j) % 9) - 4.0);
       }},
      {"a huge beta", noise, FChoice::Random, 1e300},
      {"a tiny beta", noise, FChoice::Ties, 1e-300},
      {"F near the largest double", noise, FChoice::Random, 0.5,
       [](Batch& b) {
         for (std::size_t i = 0; i < b.count; ++i) b.f[i] = DBL_MAX / 4;
       }},
      {"F near the largest double, beta pushes past it", noise, FChoice::Random, DBL_MAX / 2,
       [](Batch& b) { b.f[0] = DBL_MAX / 2; }},
      {"an infinite F", noise, FChoice::Random, 0.5,
       [](Batch& b) { b.f[b.count / 2] = std::numeric_limits<double>::infinity(); }},
      {"a NaN F", noise, FChoice::Random, 0.5,
       [](Batch& b) { b.f[b.count - 1] = std::numeric_limits<double>::quiet_NaN(); }},
      {"a NaN prefix sum", noise, FChoice::Random, 0.5,
       [](Batch& b) { b.payload[0][b.count / 3] = std::numeric_limits<double>::quiet_NaN(); }},
      {"an infinite prefix of squares", noise, FChoice::Random, 0.5,
       [](Batch& b) { set_square(b, b.columns.d - 1, 1, std::numeric_limits<double>::infinity()); }},
      {"an infinite prefix of squares of the first dimension", noise, FChoice::Random, 0.5,
       [](Batch& b) { set_square(b, 0, b.count / 2, std::numeric_limits<double>::infinity()); }},
      {"a NaN prefix of squares", noise, FChoice::Ties, 0.5,
       [](Batch& b) { set_square(b, 0, 0, std::numeric_limits<double>::quiet_NaN()); }},
      {"an infinite target prefix of squares", noise, FChoice::Random, 0.5,
       [](Batch& b) {
         b.columns.square_end[b.columns.d - 1] = std::numeric_limits<double>::infinity();
         b.columns.square_total_end = std::numeric_limits<double>::infinity();
       }},
      // Prefixes of squares around 1e13 (a late target), where the rounding
      // of their differences dwarfs the gaps between the scores.
      {"large prefixes, ties", noise, FChoice::Ties, 0.5, nullptr,
       shifted_prefixes([](std::uint64_t j, std::uint64_t) { return 1e12 * static_cast<double>(j + 1); }, 0.0)},
      {"large prefixes, starts at the pruning threshold", noise, FChoice::AtThreshold, 0.5, nullptr,
       shifted_prefixes([](std::uint64_t j, std::uint64_t) { return 1e12 * static_cast<double>(j + 1); }, 0.0)},
      {"large prefixes, the largest score at the pruning threshold", noise, FChoice::LargestAtThreshold, 0.5,
       nullptr, shifted_prefixes([](std::uint64_t, std::uint64_t) { return 0x1p43; }, 1e6)},
      // Early prefixes of squares of both signs whose sums over the
      // dimensions cancel, and small late ones (never from finite values):
      // neither the combined column nor the target tells their size.
      {"early prefixes of squares of both signs, ties", noise, FChoice::Ties, 0.5, nullptr,
       shifted_prefixes(
           [](std::uint64_t j, std::uint64_t t) { return t >= 250 ? 0.0 : (j % 2 ? 1e13 : -1e13); }, 0.0)},
      // Large prefixes at the last targets only (a far value just before
      // them), and at the early starts only (prefixes that shrink: never
      // from real data, but the bound must not rely on it).
      {"large late prefixes, ties", noise, FChoice::Ties, 0.5, nullptr,
       shifted_prefixes([](std::uint64_t, std::uint64_t t) { return t >= 300 ? 1e13 : 0.0; }, 0.0)},
      {"large early prefixes, ties", noise, FChoice::Ties, 0.5, nullptr,
       shifted_prefixes([](std::uint64_t j, std::uint64_t t) { return t >= 250 ? 0.0 : 1e13 * (j + 1.0); }, 0.0)},
      {"large early prefixes in one dimension, ties", noise, FChoice::Ties, 0.5, nullptr,
       shifted_prefixes([](std::uint64_t j, std::uint64_t t) { return t >= 250 || j > 0 ? 0.0 : 1e13; }, 0.0)},
      // Early prefix sums far from the late ones (never from real data):
      // squared differences far above the squares, or overflowing.
      {"large early prefix sums, ties", noise, FChoice::Ties, 0.5, nullptr, early_sums_moved_by(1e7)},
      {"early prefix sums whose differences' squares overflow", noise, FChoice::Ties, 0.5, nullptr,
       early_sums_moved_by(1e200)},
      {"a stretch far from the median, ties",
       [](std::mt19937_64& rng, std::uint64_t t, std::uint64_t j) {
         return t < 100 ? 1e6 * (j + 1.0) + gauss(rng) : gauss(rng) + (t / 40 % 2 ? 1.5 : -1.5);
       },
       FChoice::Ties},
      {"a stretch far from the median, starts at the pruning threshold",
       [](std::mt19937_64& rng, std::uint64_t t, std::uint64_t) { return t < 100 ? -3e6 + gauss(rng) : gauss(rng); },
       FChoice::AtThreshold},
      {"a start at the end", noise, FChoice::Random, 0.5,
       [](Batch& b) { b.position[b.count - 1] = b.columns.position[b.count - 1] + 1.0; }},
  };
  return cases;
}

TEST(ScreenedL2Scorer, DecidesAsTheExactScorer) {
  constexpr std::uint64_t n = 320;
  for (const BatchCase& c : batch_cases()) {
    for (std::uint64_t d = 1; d <= 8; ++d) {
      // Long batches (every dimension count from two is screened there),
      // short ones (only from three dimensions), and one start.
      expect_case(c, d, n, 0, n);
      expect_case(c, d, n, 10, 300);
      expect_case(c, d, n, 250, 301);
      expect_case(c, d, n, 299, 300);
    }
  }
}

// Random batches of every length up to a few vectors past the thresholds.
TEST(ScreenedL2Scorer, DecidesAsTheExactScorerOnRandomBatches) {
  const auto noise = [](std::mt19937_64& rng, std::uint64_t t, std::uint64_t) {
    return gauss(rng) * (t % 50 < 25 ? 1.0 : 4.0);
  };
  std::mt19937_64 pick(17);
  for (int round = 0; round < 60; ++round) {
    const std::uint64_t d = 2 + pick() % 7;
    const std::uint64_t end = 20 + pick() % 300;
    const std::uint64_t first = pick() % end;
    const FChoice choice = static_cast<FChoice>(pick() % 4);
    expect_case({"random round", noise, choice}, d, 330, first, end);
  }
}

// The machinery every screened scorer shares, on approximations anywhere
// within delta of their exact scores: scores spread out, tied at the
// smallest, tied at F[t] = beta + smallest, and the largest at F[t].
TEST(SettleScreened, DecidesAsTheExactScoresWhateverTheApproximation) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int round = 0; round < 4000; ++round) {
    const std::size_t count = 1 + rng() % 40;
    const double beta = std::vector<double>{0.5, 3.0, 1e-3}[rng() % 3];
    const double delta = std::vector<double>{1e-9, 1e-3, 0.25}[rng() % 3];
    const int shape = static_cast<int>(rng() % 4);
    std::vector<double> exact(count);
    for (std::size_t i = 0; i < count; ++i) {
      const double spread = 5.0 + 5.0 * unit(rng);
      exact[i] = shape == 0 ? spread : (rng() % 2 ? 5.0 : (shape == 1 ? spread : 5.0 + beta));
    }
    if (shape == 3) exact[rng() % count] = 5.0 + beta + 0.5 * delta * unit(rng);
    std::vector<double> scores(count);
    partition::ScreenedBatch approx;
    approx.delta = delta;
    for (std::size_t i = 0; i < count; ++i) {
      scores[i] = exact[i] + delta * unit(rng);
      approx.min = std::min(approx.min, scores[i]);
      approx.max = std::max(approx.max, scores[i]);
      approx.sum += scores[i];
    }
    ScoreSummary expected;
    for (std::size_t i = 0; i < count; ++i) {
      expected.min_score = std::min(expected.min_score, exact[i]);
      expected.max_score = std::max(expected.max_score, exact[i]);
      expected.sum += exact[i];
    }
    while (!(beta + exact[expected.best] == beta + expected.min_score)) ++expected.best;
    const ScoreSummary summary = partition::settle_screened<partition::ScalarScan>(
        approx, count, beta, scores.data(), [&](std::size_t i) { return exact[i]; });
    SCOPED_TRACE(testing::Message() << "round " << round);
    expect_same_decisions(exact, expected, scores, summary, count, beta);
  }
}

// The same model under another name: the searches score it through the
// generic one-call-per-start scorer.
struct PlainL2 : CostL2Mean {
  using CostL2Mean::CostL2Mean;
};
static_assert(CostModel<PlainL2>);

// PELT and FPOP over several dimensions answer exactly as with one model
// call per start: breakpoints, objective bits and counters.
TEST(ScreenedL2Scorer, SearchesAnswerAsWithOneCallPerStart) {
  std::mt19937_64 rng(23);
  for (const std::uint64_t d : {2u, 3u, 5u, 8u}) {
    for (const std::uint64_t segment : {7u, 60u, 400u}) {
      std::vector<double> x = piecewise(1200, d, segment, 3.0, 1.0, rng());
      // A stretch of a large offset and one of a constant, where scores
      // round and tie.
      for (std::size_t k = 300 * d; k < 360 * d; ++k) x[k] = 1e6 + x[k] * 1e-3;
      for (std::size_t k = 700 * d; k < 760 * d; ++k) x[k] = 2.0;
      for (const double beta : {0.5, 3.0 * std::log(1200.0) * static_cast<double>(d), 400.0}) {
        for (const bool limited : {false, true}) {
          SCOPED_TRACE(testing::Message() << "d=" << d << " segment=" << segment << " beta=" << beta
                                          << " limited=" << limited);
          Constraints c;
          if (limited) {
            c.min_segment_len = 3;
            c.max_change_points = 12;
          }
          EXPECT_TRUE((expect_same_search<CostL2Mean, PlainL2>(pelt::run_pelt_penalized, pelt::run_pelt_penalized, x,
                                                              d, c, true, beta)));
          EXPECT_TRUE((expect_same_search<CostL2Mean, PlainL2>(fpop::run_fpop_penalized, pelt::run_pelt_penalized, x,
                                                              d, c, true, beta)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace lunor::test
