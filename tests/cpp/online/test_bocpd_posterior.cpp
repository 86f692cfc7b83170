/*
 * Exercises the BOCPD posterior helpers on log run-length probabilities with one Gaussian model.
 * normalize_log_probs and step_summary_from_log_probs are checked on hand-made vectors, including
 * the ones they must refuse. Posterior starts from run length 0 with log probability 0 and empty
 * statistics. It feeds observations through advance_posterior one at a time, so each step can be
 * compared with values worked out from the same model's predictive and update functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "online/bocpd_posterior.hpp"

namespace lunor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Shared by the kernel and by pred and grow, so the hand-computed expectations use exactly the
// predictive the recursion uses.
const ObservationModel kGauss{GaussianModel{0.0, 1.0, 1.0, 1.0}};

// Log-sum-exp with the largest entry subtracted before exponentiating, so neither large nor very
// negative logs overflow or underflow; {3, 3} gives 3 + log 2.
double lse(std::initializer_list<double> xs) {
  double m = -kInf;
  for (double x : xs) m = std::fmax(m, x);
  double s = 0.0;
  for (double x : xs) s += std::exp(x - m);
  return m + std::log(s);
}

double pred(const ObservationStats& s, double x) { return *kGauss.log_predictive(s, x); }
ObservationStats grow(const ObservationStats& s, double x) { return *kGauss.update_stats(s, x); }

// A posterior carried from step to step by advance_posterior.
struct Posterior {
  bocpd::PredictiveKernel kernel{kGauss};
  bocpd::RecursionLimits limits;
  std::vector<double> probs{0.0};
  std::vector<ObservationStats> stats{GaussianStats{}};

  // Results go into fresh vectors and replace probs and stats only after advance_posterior
  // succeeds, so a failed step leaves the posterior as it was.
  Status step(double x) {
    std::vector<double> p;
    std::vector<ObservationStats> s;
    LUNOR_TRY(bocpd::advance_posterior(kernel, limits, probs, stats, x, p, s));
    probs = std::move(p);
    stats = std::move(s);
    return {};
  }
};

}  // namespace

TEST(BocpdNormalize, RefusesDegenerateInputs) {
  // Empty, a NaN, a positive infinity and all minus infinity each make the log-sum-exp non-finite;
  // a refused vector must keep its size.
  const std::vector<std::vector<double>> bad = {{}, {kNaN, 0.0}, {0.0, kInf}, {-kInf, -kInf}};
  for (const auto& in : bad) {
    std::vector<double> v = in;
    const Status s = bocpd::normalize_log_probs(v);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::NumericalIssue);
    EXPECT_EQ(s.error().message(), "BOCPD normalization failed (non-finite log_sum_exp)");
    EXPECT_EQ(v.size(), in.size());
  }
  // The sum is 3 + log 2, so each 3 becomes -log 2 while the minus-infinity entry stays minus
  // infinity.
  std::vector<double> v = {-kInf, 3.0, 3.0};
  ASSERT_TRUE(bocpd::normalize_log_probs(v).ok());
  EXPECT_EQ(v[0], -kInf);
  EXPECT_NEAR(v[1], -std::log(2.0), 1e-15);
  EXPECT_EQ(v[1], v[2]);
  // Far below zero: shifted by the largest entry first, so nothing underflows.
  std::vector<double> w = {-2000.0, -2001.0};
  ASSERT_TRUE(bocpd::normalize_log_probs(w).ok());
  EXPECT_NEAR(std::exp(w[0]) + std::exp(w[1]), 1.0, 1e-12);
}

TEST(BocpdSummary, ModeMeanAndChangeProbability) {
  struct Case {
    std::vector<double> probs;
    std::uint64_t mode;
    double p_change;
    double mean;
  };
  const double half = std::log(0.5);
  // p_change is the probability of run length 0 and the mean sums r times its probability, e.g.
  // 0*0.7 + 1*0.2 + 2*0.1 = 0.4; the mode is the most probable index.
  const std::vector<Case> cases = {
      {{half, half}, 1, 0.5, 0.5},                          // ties go to the highest index
      {{std::log(0.7), std::log(0.2), std::log(0.1)}, 0, 0.7, 0.4},
      {{-kInf, std::log(0.25), std::log(0.75)}, 2, 0.0, 1.75},
      {{1e-16, -kInf}, 0, 1.0, 0.0},                        // p_change capped at 1
      {{-0.0, 0.0}, 1, 1.0, 1.0},                           // -0 sorts below +0
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto s = bocpd::step_summary_from_log_probs(cases[i].probs, 9);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->t, 9u);
    EXPECT_EQ(s->run_length_mode, cases[i].mode);
    EXPECT_NEAR(s->p_change, cases[i].p_change, 1e-15);
    EXPECT_LE(s->p_change, 1.0);
    EXPECT_NEAR(s->run_length_mean, cases[i].mean, 1e-15);
    EXPECT_FALSE(s->alert);
  }
  const auto empty = bocpd::step_summary_from_log_probs({}, 0);
  EXPECT_EQ(empty.error().message(), "BOCPD step summary requires at least one run-length state");
  // Each single entry here, including the finite 1000.0, must be refused with the p_change error
  // rather than summarized.
  for (double first : {kInf, kNaN, 1000.0}) {
    const auto s = bocpd::step_summary_from_log_probs(std::vector<double>{first}, 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::NumericalIssue);
    EXPECT_EQ(s.error().message(), "BOCPD p_change became non-finite after normalization");
  }
}

// From the single starting state, the hazard goes to run length 0 and 1 - hazard to run length 1,
// both scored under the empty statistics, so the likelihood cancels. Hence p_change is the hazard,
// the mean is 1 - hazard, and the mode is 1 for hazards up to 0.5, ties going to the higher index.
TEST(BocpdRecursion, FirstObservationReportsTheHazard) {
  for (double hazard : {0.005, 0.2, 0.5}) {
    SCOPED_TRACE(hazard);
    Posterior post;
    post.limits.hazard = hazard;
    ASSERT_TRUE(post.step(0.7).ok());
    ASSERT_EQ(post.probs.size(), 2u);
    const auto s = bocpd::step_summary_from_log_probs(post.probs, 0);
    EXPECT_NEAR(s->p_change, hazard, 1e-15);
    EXPECT_EQ(s->run_length_mode, 1u);
    EXPECT_NEAR(s->run_length_mean, 1.0 - hazard, 1e-15);
    EXPECT_EQ(post.stats[0], post.stats[1]);
    EXPECT_EQ(post.stats[0], ObservationStats(GaussianStats{1, 0.7, 0.7 * 0.7}));
  }
}

TEST(BocpdRecursion, LongestRunFoldsIntoTheLastRunLength) {
  // max_run_length 2, no pruning: worked out step by step.
  Posterior post;
  post.limits.hazard = 0.1;
  post.limits.max_run_length = 2;
  post.limits.log_prob_threshold = std::nullopt;
  const double h = std::log(0.1);
  const double g = std::log(0.9);
  const ObservationStats e = GaussianStats{};
  const double x1 = 0.3, x2 = -1.1, x3 = 2.4, x4 = 0.5;

  ASSERT_TRUE(post.step(x1).ok());
  // Step 1: the change term uses h and growth uses log 0.9, both with the empty statistics'
  // predictive.
  const double a0 = h + pred(e, x1), a1 = g + pred(e, x1);
  const double an = lse({a0, a1});
  const std::vector<double> p1 = {a0 - an, a1 - an};
  ASSERT_EQ(post.probs.size(), 2u);
  EXPECT_NEAR(post.probs[0], p1[0], 1e-12);
  EXPECT_NEAR(post.probs[1], p1[1], 1e-12);

  ASSERT_TRUE(post.step(x2).ok());
  const ObservationStats s1 = grow(e, x1);
  // The change entry sums every previous run's mass times h and scores x2 under empty statistics;
  // growth entries move each run up by one and score x2 under s1, which both slots hold after step
  // 1.
  const double b0 = lse({p1[0] + h + pred(e, x2), p1[1] + h + pred(e, x2)});
  const double b1 = pred(s1, x2) + p1[0] + g;
  const double b2 = pred(s1, x2) + p1[1] + g;
  const double bn = lse({b0, b1, b2});
  const std::vector<double> p2 = {b0 - bn, b1 - bn, b2 - bn};
  ASSERT_EQ(post.probs.size(), 3u);
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(post.probs[r], p2[r], 1e-12) << r;

  // Run length 2 would grow to 3: its mass stays at 2, not at 0.
  ASSERT_TRUE(post.step(x3).ok());
  const ObservationStats s2_0 = grow(e, x2), s2_1 = grow(s1, x2);
  const double c0 = lse({p2[0] + h + pred(e, x3), p2[1] + h + pred(e, x3), p2[2] + h + pred(e, x3)});
  const double c1 = pred(s2_0, x3) + p2[0] + g;
  // The growth of run 1 and that of the capped run 2 both land in slot 2, scored under s1 grown by
  // x2.
  const double c2 = lse({pred(s2_1, x3) + p2[1] + g, pred(s2_1, x3) + p2[2] + g});
  const double cn = lse({c0, c1, c2});
  const std::vector<double> p3 = {c0 - cn, c1 - cn, c2 - cn};
  ASSERT_EQ(post.probs.size(), 3u);
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(post.probs[r], p3[r], 1e-12) << r;
  EXPECT_NEAR(std::exp(post.probs[0]), std::exp(p3[0]), 1e-12);
  EXPECT_LT(std::exp(post.probs[0]), 0.2);

  // The last slot keeps the statistics of the newest three observations.
  ASSERT_TRUE(post.step(x4).ok());
  // Each slot takes the statistics of the slot below it grown by the new value, so the capped slot
  // drops x1 instead of keeping every observation.
  EXPECT_EQ(post.stats[2], grow(grow(grow(e, x2), x3), x4));
  EXPECT_EQ(post.stats[1], grow(grow(e, x3), x4));
  EXPECT_EQ(post.stats[0], grow(e, x4));
}

TEST(BocpdRecursion, LengthFollowsTheBoundAndThePruning) {
  {
    Posterior post;
    post.limits.max_run_length = 1;
    for (int t = 0; t < 6; ++t) {
      ASSERT_TRUE(post.step(0.1 * t).ok());
      EXPECT_EQ(post.probs.size(), 2u);
    }
  }
  {
    Posterior post;
    post.limits.max_run_length = 5;
    post.limits.log_prob_threshold = std::nullopt;
    for (std::size_t t = 0; t < 12; ++t) {
      ASSERT_TRUE(post.step(0.1 * static_cast<double>(t % 3)).ok());
      // Without pruning the vector gains one entry per step, t + 2 after step t, until
      // max_run_length + 1 = 6.
      EXPECT_EQ(post.probs.size(), std::min<std::size_t>(t + 2, 6));
    }
  }
  {
    // Hand-set posterior: only the trailing entries far below the top go; the
    // equally small entry at run length 1 stays because larger ones follow.
    Posterior post;
    post.limits.hazard = 0.5;
    post.limits.log_prob_threshold = -35.0;
    post.probs = {-1.0, -80.0, -0.5, -100.0, -120.0};
    post.stats.assign(5, GaussianStats{1, 0.0, 0.0});
    // The entries grown from -100 and -120 end up trailing and far below the top, so only four
    // entries remain.
    ASSERT_TRUE(post.step(0.0).ok());
    ASSERT_EQ(post.probs.size(), 4u);
    // The entry grown from -80 is more than 35 below its neighbour yet kept, since only the
    // trailing run is trimmed.
    EXPECT_LT(post.probs[2], post.probs[3] - 35.0);
  }
}

TEST(BocpdRecursion, FailuresLeaveTheInputsAndReportTheModelError) {
  Posterior post;
  ASSERT_TRUE(post.step(1.0).ok());
  const auto probs = post.probs;
  const auto stats = post.stats;
  // A NaN observation fails inside the model; its message passes through unchanged and the
  // posterior is untouched.
  const Status bad = post.step(kNaN);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "gaussian observation must be finite");
  EXPECT_EQ(post.probs, probs);
  EXPECT_EQ(post.stats, stats);

  // Statistics of another model fail at the first run.
  post.stats[1] = PoissonStats{1, 1};
  const Status mismatch = post.step(0.0);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "observation stats variant mismatch with configured model");
}

}  // namespace lunor
