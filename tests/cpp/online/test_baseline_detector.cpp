/*
 * Tests the CUSUM and Page-Hinkley baseline detectors through the shared helpers. It covers the
 * order of configuration checks, both statistics traced by hand and against direct formulas,
 * detection of a mean shift, and alerts through the gate. It also covers how loaded states and
 * reset interact with the configuration, refused updates that leave the state as it was, cost
 * budgets, cancellation and interrupts, and batch paths that must match one update per value. Most
 * tests take a state with save_state, edit or load it, step, and compare the saved state or the
 * error text from error_of.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "baseline_support.hpp"
#include "core/counting_poll.hpp"
#include "core/detectors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "online/baseline.hpp"

namespace lunor {
namespace {

using testing::baseline_policy;
using testing::Context;
using testing::cusum_config;
using testing::make_detector;
using testing::page_hinkley_config;
using testing::step;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Maps a result to "ok" or its error text, so a table can list each expected outcome as one
// string.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("ok") : r.error().display();
}

// ---------------------------------------------------------------------------
// Construction

struct ConfigCase {
  // slack is CUSUM's drift and Page-Hinkley's delta, and mean is CUSUM's target_mean and
  // Page-Hinkley's initial_mean, so one row checks both detectors.
  const char* name;
  double slack, threshold, mean;
  AlertPolicy alert;
  std::string cusum;         // expected display, or "ok"
  std::string page_hinkley;  // the same for Page-Hinkley
};

// Checks run slack, threshold, mean, then alert policy, and stop at the first failure. The NaN
// slack row hides a zero threshold, the zero threshold row hides a NaN mean, and the NaN mean row
// hides an alert threshold of 2. The threshold need only be positive, so the smallest subnormal
// 5e-324 passes, and cooldown and run length accept any u64.
TEST(BaselineConstruction, ChecksSettingsInOrder) {
  const AlertPolicy ok = baseline_policy();
  const std::vector<ConfigCase> cases = {
      {"valid", 0.5, 8.0, 0.0, ok, "ok", "ok"},
      {"negative zero slack", -0.0, 1.0, 0.0, ok, "ok", "ok"},
      {"smallest threshold", 0.0, 5e-324, -3.0, ok, "ok", "ok"},
      {"negative slack", -0.5, 1.0, 0.0, ok, "invalid input: CUSUM drift must be finite and >= 0; got -0.5",
       "invalid input: Page-Hinkley delta must be finite and >= 0; got -0.5"},
      {"NaN slack before a bad threshold", kNaN, 0.0, 0.0, ok,
       "invalid input: CUSUM drift must be finite and >= 0; got NaN",
       "invalid input: Page-Hinkley delta must be finite and >= 0; got NaN"},
      {"infinite slack", kInf, 1.0, 0.0, ok, "invalid input: CUSUM drift must be finite and >= 0; got inf",
       "invalid input: Page-Hinkley delta must be finite and >= 0; got inf"},
      {"zero threshold", 0.0, 0.0, kNaN, ok, "invalid input: CUSUM threshold must be finite and > 0; got 0",
       "invalid input: Page-Hinkley threshold must be finite and > 0; got 0"},
      {"negative threshold", 0.0, -2.0, 0.0, ok, "invalid input: CUSUM threshold must be finite and > 0; got -2",
       "invalid input: Page-Hinkley threshold must be finite and > 0; got -2"},
      {"infinite threshold", 0.0, kInf, 0.0, ok, "invalid input: CUSUM threshold must be finite and > 0; got inf",
       "invalid input: Page-Hinkley threshold must be finite and > 0; got inf"},
      {"NaN mean", 0.0, 1.0, kNaN, AlertPolicy{2.0, 0.0, 0, 0},
       "invalid input: CUSUM target_mean must be finite; got NaN",
       "invalid input: Page-Hinkley initial_mean must be finite; got NaN"},
      {"infinite mean", 0.0, 1.0, -kInf, ok, "invalid input: CUSUM target_mean must be finite; got -inf",
       "invalid input: Page-Hinkley initial_mean must be finite; got -inf"},
      {"bad alert policy", 0.0, 1.0, 0.0, AlertPolicy{0.3, 0.4, 0, 0},
       "invalid input: alert policy hysteresis must be finite and in [0, threshold]; got 0.4 with threshold 0.3",
       "invalid input: alert policy hysteresis must be finite and in [0, threshold]; got 0.4 with threshold 0.3"},
      {"any cooldown and run length", 0.0, 1.0, 0.0, AlertPolicy{1.0, 0.0, kU64Max, kU64Max}, "ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(CusumDetector::create(cusum_config(c.slack, c.threshold, c.mean, {}, c.alert))), c.cusum)
        << c.name;
    EXPECT_EQ(error_of(PageHinkleyDetector::create(page_hinkley_config(c.slack, c.threshold, c.mean, {}, c.alert))),
              c.page_hinkley)
        << c.name;
  }
}

// Both fresh states carry the configured alert policy, and the Page-Hinkley one also takes the
// configured initial mean, -4.5 here.
TEST(BaselineConstruction, FreshStateFollowsTheConfiguration) {
  const AlertPolicy policy{0.8, 0.2, 4, 2};
  auto c = make_detector<CusumDetector>(cusum_config(0.5, 8.0, 1.0, {}, policy));
  EXPECT_EQ(c.save_state(), CusumState::fresh(policy));
  auto p = make_detector<PageHinkleyDetector>(page_hinkley_config(0.1, 2.0, -4.5, {}, policy));
  EXPECT_EQ(p.save_state(), PageHinkleyState::fresh(policy, -4.5));
}

// ---------------------------------------------------------------------------
// The statistics

TEST(CusumStatistic, AccumulatesExcessesAndNeverGoesNegative) {
  // With drift 0.5, target 0 and threshold 8, 3.0 gives 0 + 3 - 0.5 = 2.5 and p = 2.5 / 8 =
  // 0.3125. Next, 1.0 adds 0.5 for a score of 3. Then -10.0 would give -7.5 and is clamped to 0,
  // which must be +0.0 rather than -0.0. Finally 0.25 is below the drift and keeps 0.
  auto d = make_detector<CusumDetector>(cusum_config(0.5, 8.0, 0.0));
  struct Expected {
    double x, score, p;
  };
  const std::vector<Expected> steps = {{3.0, 2.5, 0.3125}, {1.0, 3.0, 0.375}, {-10.0, 0.0, 0.0}, {0.25, 0.0, 0.0}};
  std::uint64_t t = 0;
  for (const auto& s : steps) {
    auto r = step(d, s.x);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->t, t++);
    EXPECT_EQ(d.state().score, s.score) << s.x;
    EXPECT_FALSE(std::signbit(d.state().score)) << s.x;
    EXPECT_EQ(r->p_change, s.p) << s.x;
  }
  EXPECT_EQ(d.state().t, 4u);
}

TEST(PageHinkleyStatistic, DeviatesFromTheUpdatedMean) {
  // With delta 0.01 and threshold 1, the mean is updated before the deviation, so the first value
  // 5.0 replaces the initial mean 0 and adds 5 - 5 - 0.01. The second value 7.0 moves the mean to
  // 6 and adds 1 - 0.01, for a sum of 0.98. The minimum stays -0.01, so p = (0.98 + 0.01) / 1 =
  // 0.99.
  auto d = make_detector<PageHinkleyDetector>(page_hinkley_config(0.01, 1.0, 0.0));
  auto r = step(d, 5.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(d.state().running_mean, 5.0);
  EXPECT_EQ(d.state().cumulative_sum, -0.01);
  EXPECT_EQ(d.state().cumulative_min, -0.01);
  EXPECT_EQ(r->p_change, 0.0);
  r = step(d, 7.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(d.state().running_mean, 6.0);
  EXPECT_EQ(d.state().cumulative_sum, (-0.01 + (7.0 - 6.0)) - 0.01);
  EXPECT_EQ(d.state().cumulative_min, -0.01);
  EXPECT_DOUBLE_EQ(r->p_change, 0.99);
  EXPECT_EQ(d.state().n, d.state().t);
}

// Both statistics against their definitions evaluated from scratch at every
// step (whole-prefix mean and minimum), not incrementally.
TEST(BaselineStatistics, MatchDirectComputationOverAStream) {
  // The CUSUM reference keeps a running score with the same clamp at 0. The Page-Hinkley reference
  // recomputes every prefix mean, and the whole sum and minimum from index 0, with the minimum
  // starting at 0, so it shares no intermediate state with the detector.
  const std::vector<double> xs = {0.3, -1.2, 2.5, 0.7, 4.1, 3.9, -0.4, 5.2, 6.1, 5.8, 1.0, -2.0};
  const double drift = 0.25, target = 0.5, delta = 0.1, threshold = 6.0;
  auto cusum = make_detector<CusumDetector>(cusum_config(drift, threshold, target));
  auto ph = make_detector<PageHinkleyDetector>(page_hinkley_config(delta, threshold, 0.0));
  double score = 0.0;
  for (std::size_t t = 0; t < xs.size(); ++t) {
    score = std::max(0.0, score + xs[t] - target - drift);
    auto rc = step(cusum, xs[t]);
    ASSERT_TRUE(rc.ok());
    EXPECT_NEAR(cusum.state().score, score, 1e-12) << t;
    // p_change is the score over the threshold, capped at 1.
    EXPECT_NEAR(rc->p_change, std::min(1.0, score / threshold), 1e-12) << t;

    // m_i is the mean of x_0..x_i; c_t = sum_{i<=t} (x_i - m_i - delta).
    double c = 0.0, lowest = 0.0;
    for (std::size_t i = 0; i <= t; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j <= i; ++j) sum += xs[j];
      c += xs[i] - sum / static_cast<double>(i + 1) - delta;
      lowest = std::min(lowest, c);
    }
    auto rp = step(ph, xs[t]);
    ASSERT_TRUE(rp.ok());
    EXPECT_NEAR(ph.state().cumulative_sum, c, 1e-12) << t;
    EXPECT_NEAR(ph.state().cumulative_min, lowest, 1e-12) << t;
    EXPECT_NEAR(rp->p_change, std::min(1.0, (c - lowest) / threshold), 1e-12) << t;
  }
}

// A deterministic noise in [-1, 1).
std::vector<double> shifted_series(std::size_t before, std::size_t after, double shift) {
  std::vector<double> xs;
  // A fixed starting state, so every run sees the same series; the three shift-xor lines advance
  // it.
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < before + after; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // s >> 11 keeps 53 bits and the division maps them into [0, 2), so subtracting 1 gives the
    // stated range.
    const double noise = static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0;
    xs.push_back((i < before ? 0.0 : shift) + noise);
  }
  return xs;
}

// Returns the indices of the alerting steps of a fresh detector over xs; a refused step counts as
// a test failure and adds no index.
template <class Detector, class Config>
std::vector<std::uint64_t> alert_steps(const Config& config, const std::vector<double>& xs) {
  auto d = make_detector<Detector>(config);
  std::vector<std::uint64_t> alerts;
  for (double x : xs) {
    auto r = step(d, x);
    EXPECT_TRUE(r.ok());
    if (r.ok() && r->alert) alerts.push_back(r->t);
  }
  return alerts;
}

// The shift of 2 starts at index 300. The first alert must not come earlier, and must follow
// within 15 steps for CUSUM and 20 for Page-Hinkley, both with slack 0.5 and threshold 8.
TEST(BaselineDetection, MeanShiftIsFlaggedSoonAfterItHappens) {
  const std::vector<double> xs = shifted_series(300, 100, 2.0);
  const auto cusum = alert_steps<CusumDetector>(cusum_config(0.5, 8.0, 0.0), xs);
  ASSERT_FALSE(cusum.empty());
  EXPECT_GE(cusum.front(), 300u);
  EXPECT_LE(cusum.front(), 315u);
  const auto ph = alert_steps<PageHinkleyDetector>(page_hinkley_config(0.5, 8.0, 0.0), xs);
  ASSERT_FALSE(ph.empty());
  EXPECT_GE(ph.front(), 300u);
  EXPECT_LE(ph.front(), 320u);
}

// ---------------------------------------------------------------------------
// Step results and the alert gate

TEST(BaselineAlerts, FireOnReachingTheThresholdAndRearmBelowIt) {
  // Threshold 4: the score climbs by 2 per step from 1 on.
  auto d = make_detector<CusumDetector>(cusum_config(0.0, 4.0, 1.0));
  // With drift 0 and target 1, each x adds x - 1. The gate fires only when p reaches 1, and any
  // lower p re-arms it, as the re-arm at p 0.75 shows.
  struct Expected {
    double x;
    bool alert;
    std::uint64_t run_length;
  };
  // run_length_mode counts the steps since the last alert and is 0 on an alerting step. Before any
  // alert it counts from the start, so index 0 reports 1.
  const std::vector<Expected> steps = {
      {3.0, false, 1},   // score 2
      {3.0, true, 0},    // 4: p 1, fires
      {3.0, false, 1},   // 6: still 1, disarmed
      {-2.0, false, 2},  // 3: p 0.75 re-arms
      {2.0, true, 0},    // 4: fires again
      {1.0, false, 1},   // 4: disarmed
  };
  for (const auto& s : steps) {
    auto r = step(d, s.x);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->alert, s.alert) << r->t;
    EXPECT_EQ(r->run_length_mode, s.run_length) << r->t;
    EXPECT_EQ(r->run_length_mean, static_cast<double>(s.run_length)) << r->t;
    if (s.alert) {
      EXPECT_EQ(r->alert_reason, "cusum p_change 1.000000 >= threshold 1.000000");
    } else {
      EXPECT_FALSE(r->alert_reason.has_value()) << r->t;
    }
  }
  // The last alert is at index 4, one step before the end.
  EXPECT_EQ(d.state().alert_gate.last_alert_t, 4u);
  EXPECT_EQ(d.state().steps_since_alert, 1u);
}

TEST(BaselineAlerts, ReasonShowsTheGatePolicyThreshold) {
  // The loaded gate's threshold of 0.9 is both the firing bound and the number in the reason,
  // whatever policy the detector was made with. Stepping 0.0 keeps the mean, sum and minimum at 0;
  // then 2.0 gives mean 1 and sum 1, so p = 1.
  auto d = make_detector<PageHinkleyDetector>(page_hinkley_config(0.0, 1.0, 0.0));
  PageHinkleyState s = d.save_state();
  s.alert_gate.policy.threshold = 0.9;
  d.load_state(s);
  ASSERT_TRUE(step(d, 0.0).ok());
  auto r = step(d, 2.0);  // mean 1, sum 1: statistic 1, p 1
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->alert);
  EXPECT_EQ(r->alert_reason, "page_hinkley p_change 1.000000 >= threshold 0.900000");
}

TEST(BaselineAlerts, ResetKeepsTheLoadedPolicy) {
  // load_state replaces the configuration's alert policy with the loaded gate's. reset then builds
  // a fresh state from that policy, while the drift still comes from the configuration.
  auto d = make_detector<CusumDetector>(cusum_config(0.0, 1.0, 0.0, {}, AlertPolicy{0.5, 0.0, 0, 0}));
  CusumState s = CusumState::fresh(AlertPolicy{0.9, 0.1, 3, 0});
  d.load_state(s);
  EXPECT_EQ(d.config().alert, s.alert_gate.policy);
  ASSERT_TRUE(step(d, 5.0).ok());
  d.reset();
  EXPECT_EQ(d.save_state(), CusumState::fresh(AlertPolicy{0.9, 0.1, 3, 0}));
  EXPECT_EQ(d.config().drift, 0.0);
}

TEST(BaselineAlerts, AStateReadWithoutGateBringsTheDefaultPolicy) {
  // The JSON has no alert_gate member and reads with the baseline default policy. load_state puts
  // that policy into the configuration over the one given at construction, while reset restores
  // the configured initial mean of 0 rather than the loaded 3.0.
  auto d = make_detector<PageHinkleyDetector>(page_hinkley_config(0.0, 1.0, 0.0, {}, AlertPolicy{0.5, 0.1, 2, 2}));
  auto s = json::read_text<PageHinkleyState>(
      R"({"t":0,"n":0,"running_mean":3.0,"cumulative_sum":0.0,"cumulative_min":0.0,"steps_since_alert":0})");
  ASSERT_TRUE(s.ok());
  d.load_state(*s);
  EXPECT_EQ(d.config().alert, baseline_policy());
  d.reset();
  EXPECT_EQ(d.state().alert_gate.policy, baseline_policy());
  // The rest of the configuration is the detector's own.
  EXPECT_EQ(d.state().running_mean, 0.0);
}

// The first 255 updates report a latency of exactly 1 µs; the 256th carries a measured value,
// which is at least 1.
TEST(BaselineResults, LatencyIsOneUntilTheFirstSample) {
  auto d = make_detector<CusumDetector>(cusum_config(0.0, 1.0, 0.0));
  for (int i = 0; i < 255; ++i) {
    auto r = step(d, 0.0);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->processing_latency_us, 1u) << i;
  }
  auto r = step(d, 0.0);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->processing_latency_us.has_value());
  EXPECT_GE(*r->processing_latency_us, 1u);
}

// Loaded at kU64Max, the counters t, n and steps_since_alert stay at kU64Max instead of wrapping
// to 0, and the result index is one below the saturated t.
TEST(BaselineResults, CountersSaturate) {
  auto d = make_detector<PageHinkleyDetector>(page_hinkley_config(0.0, 1.0, 0.0));
  PageHinkleyState s = d.save_state();
  s.t = s.n = s.steps_since_alert = kU64Max;
  d.load_state(s);
  auto r = step(d, 0.0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_FALSE(r->alert);
  EXPECT_EQ(d.state().t, kU64Max);
  EXPECT_EQ(d.state().n, kU64Max);
  EXPECT_EQ(d.state().steps_since_alert, kU64Max);
  EXPECT_EQ(r->t, kU64Max - 1);
}

// ---------------------------------------------------------------------------
// Refused updates change nothing

struct RefusalCase {
  const char* name;
  std::vector<double> row;
  bool cancelled;
  std::string cusum;
  std::string page_hinkley;
};

// Checks run row width, then finiteness, then cancellation, so a two-value row or a NaN is
// reported even when the context is cancelled. Each case first applies one good step and compares
// the saved state afterwards, so a refused update must leave everything as it was.
TEST(BaselineUpdate, RefusedInputsInCheckOrder) {
  const std::vector<RefusalCase> cases = {
      {"two values", {1.0, kNaN}, true,
       "invalid input: CUSUM currently supports univariate updates only; got d=2 (expected 1)",
       "invalid input: Page-Hinkley currently supports univariate updates only; got d=2 (expected 1)"},
      {"no value", {}, false, "invalid input: CUSUM currently supports univariate updates only; got d=0 (expected 1)",
       "invalid input: Page-Hinkley currently supports univariate updates only; got d=0 (expected 1)"},
      {"NaN before cancellation", {kNaN}, true, "invalid input: CUSUM observation must be finite for update",
       "invalid input: Page-Hinkley observation must be finite for update"},
      {"infinity", {-kInf}, false, "invalid input: CUSUM observation must be finite for update",
       "invalid input: Page-Hinkley observation must be finite for update"},
      {"cancelled", {1.0}, true, "cancelled", "cancelled"},
  };
  for (const auto& c : cases) {
    Context ctx;
    if (c.cancelled) ctx.cancel.cancel();
    auto cusum = make_detector<CusumDetector>(cusum_config(0.0, 1.0, 0.0));
    ASSERT_TRUE(step(cusum, 2.0).ok());
    const CusumState cs = cusum.save_state();
    EXPECT_EQ(error_of(cusum.update(c.row, std::nullopt, ctx.ctx)), c.cusum) << c.name;
    EXPECT_EQ(cusum.save_state(), cs) << c.name;

    auto ph = make_detector<PageHinkleyDetector>(page_hinkley_config(0.0, 1.0, 0.0));
    ASSERT_TRUE(step(ph, 2.0).ok());
    const PageHinkleyState ps = ph.save_state();
    EXPECT_EQ(error_of(ph.update(c.row, std::nullopt, ctx.ctx)), c.page_hinkley) << c.name;
    EXPECT_EQ(ph.save_state(), ps) << c.name;
  }
}

// A score of -1 loads without complaint and is refused only on update. Cancellation is reported
// first, and neither refusal moves t or the score.
TEST(BaselineUpdate, CancellationComesBeforeTheStateCheck) {
  auto d = make_detector<CusumDetector>(cusum_config(0.0, 1.0, 0.0));
  CusumState s = d.save_state();
  s.score = -1.0;
  d.load_state(s);
  Context cancelled;
  cancelled.cancel.cancel();
  EXPECT_EQ(error_of(step(d, cancelled, 1.0)), "cancelled");
  EXPECT_EQ(error_of(step(d, 1.0)), "invalid input: CUSUM state.score must be finite and >= 0; got -1");
  EXPECT_EQ(d.state().score, -1.0);
  EXPECT_EQ(d.state().t, 0u);
}

// The check runs on the first update after every load and reset, also when
// the detector has already run on a good state.
TEST(BaselineUpdate, EveryLoadedStateIsCheckedAgain) {
  auto d = make_detector<PageHinkleyDetector>(page_hinkley_config(0.0, 1.0, 0.0));
  ASSERT_TRUE(step(d, 1.0).ok());
  PageHinkleyState bad = d.save_state();
  // A NaN threshold in the loaded gate is refused by the same check that runs at construction.
  bad.alert_gate.policy.threshold = kNaN;
  d.load_state(bad);
  const std::string refusal = "invalid input: alert policy threshold must be finite and in [0,1]; got NaN";
  EXPECT_EQ(error_of(step(d, 1.0)), refusal);
  // Reset keeps the loaded policy, so the fresh state is refused as well.
  d.reset();
  EXPECT_EQ(error_of(step(d, 1.0)), refusal);
  d.load_state(PageHinkleyState::fresh(baseline_policy(), 0.0));
  EXPECT_TRUE(step(d, 1.0).ok());
  PageHinkleyState ahead = d.save_state();
  // n must equal t, and the refused update leaves the whole loaded state in place.
  ahead.n = 7;
  d.load_state(ahead);
  EXPECT_EQ(error_of(step(d, 1.0)), "invalid input: Page-Hinkley state.n=7 must equal t=1 for incremental updates");
  EXPECT_EQ(d.save_state(), ahead);
}

// Loaded states sitting at the edge of the double range: the next update
// would make a statistic non-finite, fails and leaves everything as it was.
TEST(BaselineUpdate, NonFiniteStatisticsFailAndChangeNothing) {
  {
    auto d = make_detector<CusumDetector>(cusum_config(0.0, 1.0, 0.0));
    CusumState s = d.save_state();
    s.t = s.steps_since_alert = 1;
    // 1.7e308 + 1e308 lies past the largest double, so the score would be infinite.
    s.score = 1.7e308;
    d.load_state(s);
    EXPECT_EQ(error_of(step(d, 1e308, 5)), "numerical issue: CUSUM score became non-finite during update");
    EXPECT_EQ(d.save_state(), s);
  }
  struct Case {
    const char* name;
    double running_mean, cumulative_sum, cumulative_min, x;
    std::string expected;
  };
  // In the statistic row, 1e308 moves the mean from 0 to 5e307 with n = 2, and the sum grows to
  // about 1.5e308. The minimum stays at -7e307, so the difference is about 2.2e308, past the
  // largest double near 1.8e308. In the last row, x = 0 leaves both sums unchanged, and their
  // difference of 1.6e308 stays finite. Divided by threshold 1, p caps at 1 and the step fires.
  const std::vector<Case> cases = {
      {"running mean", -1e308, 0.0, 0.0, 1e308,
       "numerical issue: Page-Hinkley running mean became non-finite during update"},
      {"cumulative sum", 0.0, 1.7e308, 0.0, 1e308,
       "numerical issue: Page-Hinkley cumulative sum became non-finite during update"},
      // Both sums stay finite, their difference passes the largest double:
      // this used to read as p_change 0, the strongest change reported as
      // none.
      {"statistic", 0.0, 1e308, -7e307, 1e308,
       "numerical issue: Page-Hinkley statistic became non-finite during update"},
      {"largest finite statistic", 0.0, 8e307, -8e307, 0.0, "ok"},
  };
  for (const auto& c : cases) {
    auto d = make_detector<PageHinkleyDetector>(page_hinkley_config(0.0, 1.0, 0.0));
    PageHinkleyState s = d.save_state();
    s.t = s.n = s.steps_since_alert = 1;
    s.running_mean = c.running_mean;
    s.cumulative_sum = c.cumulative_sum;
    s.cumulative_min = c.cumulative_min;
    d.load_state(s);
    const auto r = step(d, c.x, 5);
    EXPECT_EQ(error_of(r), c.expected) << c.name;
    if (c.expected != "ok") {
      EXPECT_EQ(d.save_state(), s) << c.name;
    } else {
      EXPECT_EQ(r->p_change, 1.0) << c.name;
      EXPECT_TRUE(r->alert) << c.name;
    }
  }
}

TEST(BaselineUpdate, CostBudgetBoundsTheAppliedObservations) {
  // Context(3) allows three cost evaluations in hard-fail mode. The fourth update is refused, with
  // the used count and the limit in the text, and changes nothing.
  Context hard(3);
  auto d = make_detector<CusumDetector>(cusum_config(0.0, 10.0, 0.0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(step(d, hard, 1.0).ok());
  const CusumState before = d.save_state();
  EXPECT_EQ(error_of(step(d, hard, 1.0)),
            "resource limit exceeded: constraints.max_cost_evals exceeded: used=4, limit=3, budget_mode=HardFail");
  EXPECT_EQ(d.save_state(), before);

  // A new context with its own limit of 3 applies the next update on top of the kept state. Its
  // result index is 3, and the score of four ones with drift 0 is 4.
  Context soft(3, BudgetMode::SoftDegrade);
  auto r = step(d, soft, 1.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->t, 3u);
  EXPECT_EQ(d.state().score, 4.0);
}

// ---------------------------------------------------------------------------
// Batches

TEST(BaselineBatch, UpdateManyEqualsSingleUpdates) {
  // update_many over a 5 x 1 view must give the same results, in order, and the same final state
  // as five single steps.
  const std::vector<double> xs = {1.0, 4.0, -2.0, 3.5, 0.5};
  auto view = TimeSeriesView::from_f64(xs, 5, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  auto batch = make_detector<PageHinkleyDetector>(page_hinkley_config(0.1, 3.0, 0.0));
  auto single = make_detector<PageHinkleyDetector>(page_hinkley_config(0.1, 3.0, 0.0));
  Context c;
  auto results = update_many(batch, *view, c.ctx);
  ASSERT_TRUE(results.ok()) << results.error().display();
  ASSERT_EQ(results->size(), 5u);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    auto r = step(single, xs[i]);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*results)[i], *r) << i;
  }
  EXPECT_EQ(batch.save_state(), single.save_state());
}

TEST(BaselineBatch, StopsAtTheFirstErrorKeepingEarlierRows) {
  const std::vector<double> xs = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  auto view = TimeSeriesView::from_f64(xs, 6, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Error);
  auto wide = TimeSeriesView::from_f64(xs, 3, 2, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Error);
  ASSERT_TRUE(view.ok() && wide.ok());

  auto d = make_detector<CusumDetector>(cusum_config(0.0, 100.0, 0.0));
  // With a budget of 3, the values 1, 2 and 3 are applied for a score of 6, and the fourth row is
  // refused; the applied rows stay applied.
  Context budget(3);
  EXPECT_EQ(error_of(update_many(d, *view, budget.ctx)),
            "resource limit exceeded: constraints.max_cost_evals exceeded: used=4, limit=3, budget_mode=HardFail");
  EXPECT_EQ(d.state().t, 3u);
  EXPECT_EQ(d.state().score, 6.0);

  d.reset();
  Context plain;
  // A 3 x 2 view is refused for its width, and a cancelled context applies nothing, so t stays 0
  // after the reset.
  EXPECT_EQ(error_of(update_many(d, *wide, plain.ctx)),
            "invalid input: CUSUM currently supports univariate updates only; got d=2 (expected 1)");
  Context cancelled;
  cancelled.cancel.cancel();
  EXPECT_EQ(error_of(update_many(d, *view, cancelled.ctx)), "cancelled");
  EXPECT_EQ(d.state().t, 0u);
}

// The batch path of both detectors (runs of values in blocks) against one
// update per value: the same results and states across blocks, after a
// loaded state, and up to the same error with the same rows applied.
template <class Detector, class Config>
void check_value_runs_match_single_updates(const Config& config) {
  std::vector<double> shifted(1000);
  // The mean alternates between 0 and 4 every 150 rows, so alerts fire repeatedly over the run.
  for (std::size_t i = 0; i < shifted.size(); ++i) shifted[i] = (i / 150) % 2 == 0 ? 0.0 : 4.0;
  std::vector<double> overflowing = shifted;
  // Row 600 lies in a 0 block, and the second of two values of 1.7e308 in a row is meant to push
  // the statistic past the largest double.
  overflowing[600] = 1.7e308;
  overflowing[601] = 1.7e308;
  auto midway = make_detector<Detector>(config);
  // Forty steps of 5.0 build a non-fresh state to load into both detectors.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(step(midway, 5.0).ok());
  struct Case {
    const char* name;
    const std::vector<double>* values;
    bool load_midway;
    std::optional<std::uint64_t> max_cost_evals;
  };
  const std::vector<Case> cases = {
      {"alerts across blocks", &shifted, false, std::nullopt},
      {"from a loaded state", &shifted, true, std::nullopt},
      {"statistic overflows at row 601", &overflowing, false, std::nullopt},
      {"budget ends the run", &shifted, false, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = make_detector<Detector>(config);
    auto single = make_detector<Detector>(config);
    if (c.load_midway) {
      batch.load_state(midway.save_state());
      single.load_state(midway.save_state());
    }
    const std::vector<double>& xs = *c.values;
    auto view = TimeSeriesView::from_f64(xs, xs.size(), 1, CContiguous{}, std::nullopt, TimeIndexNone{},
                                         MissingPolicy::Error);
    ASSERT_TRUE(view.ok());
    Context ctx(c.max_cost_evals);
    std::vector<OnlineStepResult> out;
    // update_rows appends one result per applied row and returns the first error. The single loop
    // also stops at its first error, so both must have applied the same rows and ended with the
    // same error.
    const Status status = update_rows(batch, *view, 0, xs.size(), ctx.ctx, out);
    std::vector<OnlineStepResult> expected;
    std::optional<LunorError> expected_error;
    for (double x : xs) {
      auto r = step(single, ctx, x);
      if (!r.ok()) {
        expected_error = r.error();
        break;
      }
      expected.push_back(*r);
    }
    ASSERT_EQ(status.ok(), !expected_error.has_value());
    if (expected_error) {
      EXPECT_EQ(status.error(), *expected_error);
    }
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The latency is measured on the clock, so only its presence compares.
      ASSERT_TRUE(out[i].processing_latency_us.has_value());
      out[i].processing_latency_us = expected[i].processing_latency_us;
      ASSERT_EQ(out[i], expected[i]) << i;
    }
    EXPECT_EQ(batch.save_state(), single.save_state());
  }
}

TEST(BaselineBatch, ValueRunsMatchSingleUpdates) {
  check_value_runs_match_single_updates<CusumDetector>(cusum_config(0.5, 6.0, 0.0));
  check_value_runs_match_single_updates<PageHinkleyDetector>(page_hinkley_config(0.5, 6.0, 0.0));
}

TEST(BaselineBatch, InterruptPollStopsARunBetweenRows) {
  const std::vector<double> xs(5000, 1.0);
  auto view = TimeSeriesView::from_f64(xs, xs.size(), 1, CContiguous{}, std::nullopt, TimeIndexNone{},
                                       MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  // The test expects the run to stop exactly on the poll's fires_at-th query, and never to stop
  // when that count is kU64Max.
  for (const std::uint64_t fires_at : {std::uint64_t{1}, std::uint64_t{2}, kU64Max}) {
    SCOPED_TRACE(fires_at);
    testing::CountingPoll poll(fires_at);
    Context ctx;
    ctx.ctx.interrupt = &poll;
    auto d = make_detector<CusumDetector>(cusum_config(0.5, 6.0, 0.0));
    std::vector<OnlineStepResult> out;
    const Status status = update_rows(d, *view, 0, xs.size(), ctx.ctx, out);
    EXPECT_GE(poll.asked, 1u);
    // t must equal the number of results, so a stop between rows never leaves a row applied
    // without its result.
    EXPECT_EQ(d.state().t, out.size());
    if (fires_at == kU64Max) {
      EXPECT_TRUE(status.ok());
      EXPECT_EQ(out.size(), xs.size());
    } else {
      EXPECT_EQ(status.error(), LunorError::cancelled());
      EXPECT_EQ(poll.asked, fires_at);
      EXPECT_LT(out.size(), xs.size());
      if (fires_at == 1) {
        // Firing on the first query stops the run before any row is applied.
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

}  // namespace
}  // namespace lunor
