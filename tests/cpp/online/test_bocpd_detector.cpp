/*
 * Checks BocpdDetector end to end: the order of its configuration checks, the run-length
 * distribution each update produces, alerts, and how saved, loaded, refused or late observations
 * affect the state. Small helpers build a detector, push one-value rows through update with a
 * default context, and draw seeded normal series so every run sees the same numbers. Many tests
 * drive a twin detector with the same inputs and compare step results field by field, or saved
 * states with ==, to show that a refused or buffered observation left no trace. Only the late-data
 * tests pass timestamps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "online/bocpd.hpp"

namespace lunor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Default-constructed constraints, shared by every context plain_ctx builds.
const Constraints kNoLimits{};

// Returns a new context on every call, with HardFail budget handling; the budget test builds its
// own contexts with a cost limit.
ExecutionContext plain_ctx() { return ExecutionContext(kNoLimits, ReproMode::Balanced, BudgetMode::HardFail); }

// ADD_FAILURE records a non-fatal failure carrying the error text when create refuses the config,
// so the failing config shows in the output.
BocpdDetector make(BocpdConfig config = {}) {
  auto d = BocpdDetector::create(std::move(config));
  if (!d.ok()) ADD_FAILURE() << d.error().display();
  return std::move(d).value();
}

// Wraps the scalar in a one-element row, since update accepts only univariate rows (d=1). Leaving
// t_ns empty is the plain path, allowed only while no late events wait.
Result<OnlineStepResult> feed(BocpdDetector& d, double x, std::optional<std::int64_t> t_ns = std::nullopt) {
  const double row[] = {x};
  return d.update(row, t_ns, plain_ctx());
}

// Unit normal draws from a fixed seed.
std::vector<double> normal_series(std::size_t n, std::uint64_t seed, double mean = 0.0) {
  // The mean argument shifts every draw, which gives the post-change segment; equal seeds give
  // equal series, which the twin comparisons rely on.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(mean, 1.0);
  std::vector<double> xs(n);
  for (double& x : xs) x = noise(rng);
  return xs;
}

// Results compared without the measured latency.
void expect_same_step(const OnlineStepResult& a, const OnlineStepResult& b) {
  // Exact EXPECT_EQ on doubles: twins must follow the same arithmetic, not merely agree closely.
  EXPECT_EQ(a.t, b.t);
  EXPECT_EQ(a.p_change, b.p_change);
  EXPECT_EQ(a.alert, b.alert);
  EXPECT_EQ(a.alert_reason, b.alert_reason);
  EXPECT_EQ(a.run_length_mode, b.run_length_mode);
  EXPECT_EQ(a.run_length_mean, b.run_length_mean);
}

}  // namespace

// Each case sets several bad fields, and the expected message names the one checked first: model
// prior, then max_run_length, then log_prob_threshold, then alert policy, then late-data policy.
// The first case breaks both the Poisson prior and the run-length bound but reports only the
// prior.
TEST(BocpdDetector, ConfigurationChecksInOrder) {
  struct Case {
    BocpdConfig config;
    const char* msg;
  };
  // Starts from a default config and applies one edit, so each case differs from the defaults only
  // where it says.
  auto with = [](auto edit) {
    BocpdConfig c;
    edit(c);
    return c;
  };
  const std::vector<Case> cases = {
      {with([](BocpdConfig& c) {
         c.model = ObservationModel{PoissonModel{0.0, 1.0}};
         c.max_run_length = 0;
       }),
       "poisson prior alpha must be finite and > 0"},
      {with([](BocpdConfig& c) {
         c.max_run_length = 0;
         c.log_prob_threshold = 1.0;
       }),
       "max_run_length must be >= 1 for bounded BOCPD state"},
      {with([](BocpdConfig& c) { c.log_prob_threshold = 0.5; }), "log_prob_threshold must be finite and <= 0"},
      {with([](BocpdConfig& c) {
         // -inf is <= 0 but not finite, so it fails the same check as 0.5; the alert threshold of
         // 2.0 behind it is never reached.
         c.log_prob_threshold = -kInf;
         c.alert.threshold = 2.0;
       }),
       "log_prob_threshold must be finite and <= 0"},
      {with([](BocpdConfig& c) {
         c.alert.threshold = 0.3;
         c.alert.hysteresis = 0.4;
         // This late-data policy is not examined, because hysteresis 0.4 above threshold 0.3 fails
         // first.
         c.late_data = LateDataPolicy::buffer_within_window(0, 1, OverflowPolicy::Error);
       }),
       "alert policy hysteresis must be finite and in [0, threshold]; got 0.4 with threshold 0.3"},
      {with([](BocpdConfig& c) { c.late_data = LateDataPolicy::reorder_by_timestamp(0, 1, OverflowPolicy::Error); }),
       "ReorderByTimestamp.max_delay_ns must be > 0; got 0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto d = BocpdDetector::create(cases[i].config);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(d.error().message(), cases[i].msg);
  }
  // Accepted edges: both signed zeros pass "<= 0", an empty optional is allowed, and 1 is the
  // smallest accepted bound.
  for (const auto threshold : {std::optional<double>(-0.0), std::optional<double>(), std::optional<double>(0.0)}) {
    BocpdConfig c;
    c.log_prob_threshold = threshold;
    c.max_run_length = 1;
    EXPECT_TRUE(BocpdDetector::create(c).ok());
  }
}

// Before the first step all mass sits on run length 0, so afterwards the change branch holds the
// hazard H and the growth branch 1 - H, whatever x is. Hence p_change = H, mean = 0*H + 1*(1 - H),
// and the mode is 1; with H = 0.2 the mean is 0.8. The cases cover all three models and both
// hazard kinds.
TEST(BocpdDetector, FirstObservationOnAFreshDetector) {
  struct Case {
    ObservationModel model;
    HazardSpec hazard;
    double x;
  };
  const std::vector<Case> cases = {
      {ObservationModel{}, HazardSpec{}, 0.3},
      {ObservationModel{PoissonModel{}}, HazardSpec{*ConstantHazard::create(0.2)}, 4.0},
      {ObservationModel{BernoulliModel{}}, HazardSpec{*GeometricHazard::create(10.0)}, 1.0},
      {ObservationModel{}, HazardSpec{*ConstantHazard::create(0.5)}, -2.0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    BocpdConfig c;
    c.model = cases[i].model;
    c.hazard = cases[i].hazard;
    auto d = make(c);
    // The default HazardSpec gives 0.005 per step; the geometric hazard with mean 10 gives 1/10.
    const double h = c.hazard.per_step();
    const auto r = feed(d, cases[i].x);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // r->t is the index of this observation, while state().t counts applied observations: 0 here,
    // 1 below.
    EXPECT_EQ(r->t, 0u);
    EXPECT_NEAR(r->p_change, h, 1e-15);
    EXPECT_EQ(r->run_length_mode, 1u);  // with H = 0.5 the tie goes to run length 1
    EXPECT_NEAR(r->run_length_mean, 1.0 - h, 1e-15);
    EXPECT_FALSE(r->alert);
    EXPECT_FALSE(r->alert_reason.has_value());
    EXPECT_TRUE(r->processing_latency_us.has_value());
    EXPECT_EQ(d.state().t, 1u);
  }
}

// Two hundred stationary draws build a long run, then six draws with mean 6 follow. At the i-th
// shifted draw, counting from 0, the mode is i: the run that began at the first shifted value,
// which has length 0 when that value arrives.
TEST(BocpdDetector, MeanShiftMovesTheRunLengthMode) {
  auto d = make();
  for (double x : normal_series(200, 3)) ASSERT_TRUE(feed(d, x).ok());
  // The default settings keep more than 150 of the 201 possible run lengths, so the shift is
  // judged against a long history.
  EXPECT_GT(d.state().log_run_probs.size(), 150u);
  // Each step after the shift, the most probable run starts at the shift.
  const auto after = normal_series(6, 4, 6.0);
  for (std::uint64_t i = 0; i < after.size(); ++i) {
    const auto r = feed(d, after[i]);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->run_length_mode, i) << i;
    EXPECT_LT(r->run_length_mean, static_cast<double>(i) + 5.0) << i;
  }
}

// A stationary stream must raise no alert under a large, a small and the smallest bound. The
// distribution never holds more than max_run_length + 1 entries, run lengths 0 through the bound.
TEST(BocpdDetector, StationaryStreamsRaiseNoAlert) {
  struct Case {
    std::size_t max_run_length;
    std::size_t n;
  };
  for (const Case c : {Case{2000, 10000}, Case{50, 2000}, Case{1, 500}}) {
    SCOPED_TRACE(c.max_run_length);
    BocpdConfig config;
    config.max_run_length = c.max_run_length;
    auto d = make(config);
    std::size_t alerts = 0;
    double max_p = 0.0;
    for (double x : normal_series(c.n, 12345)) {
      const auto r = feed(d, x);
      ASSERT_TRUE(r.ok());
      alerts += r->alert ? 1 : 0;
      // max_p only feeds the failure message; the first ten steps are left out of it.
      if (r->t > 10) max_p = std::max(max_p, r->p_change);
    }
    EXPECT_EQ(alerts, 0u) << "largest p_change " << max_p;
    EXPECT_LE(d.state().log_run_probs.size(), c.max_run_length + 1);
  }
}

// A bound of 30 and one of 2^20 must give identical steps while no run is longer than 30. After
// step i the longest run has length i + 1, so steps 0 through 29 match; from step 30 the bounded
// detector folds longer runs into its last entry.
TEST(BocpdDetector, TheBoundChangesNothingBeforeARunReachesIt) {
  BocpdConfig bounded;
  bounded.max_run_length = 30;
  // With the threshold unset in both configs, the bound is the only setting that differs.
  bounded.log_prob_threshold.reset();
  BocpdConfig unbounded = bounded;
  unbounded.max_run_length = 1u << 20;
  auto a = make(bounded);
  auto b = make(unbounded);
  const auto xs = normal_series(60, 21);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto ra = feed(a, xs[i]);
    const auto rb = feed(b, xs[i]);
    ASSERT_TRUE(ra.ok() && rb.ok());
    if (i < 30) {
      expect_same_step(*ra, *rb);
    } else {
      // Past the bound the last entry means "30 or longer".
      EXPECT_EQ(a.state().log_run_probs.size(), 31u);
      EXPECT_EQ(ra->run_length_mode, 30u);
      EXPECT_EQ(rb->run_length_mode, i + 1);
    }
  }
}

// Each bad row goes to a detector with some history while a twin with the same history never sees
// it. The failure must carry the expected kind and text, leave save_state equal to the copy taken
// before, and the following valid steps must match the twin's bit for bit, ending in equal states.
TEST(BocpdDetector, RefusedUpdatesLeaveTheStateUnchanged) {
  struct Case {
    const char* name;
    ObservationModel model;
    std::vector<double> history;
    std::vector<double> row;
    ErrorKind kind;
    std::string msg;
    double next;
  };
  const ObservationModel gauss{}, pois{PoissonModel{}}, bern{BernoulliModel{}};
  const std::vector<Case> cases = {
      {"two values", gauss, {0.5, -0.2}, {1.0, 2.0}, ErrorKind::InvalidInput,
       "BOCPD currently supports univariate updates only; got d=2 (expected 1)", 1.0},
      {"empty row", gauss, {0.5}, {}, ErrorKind::InvalidInput,
       "BOCPD currently supports univariate updates only; got d=0 (expected 1)", 1.0},
      {"NaN", gauss, {0.5, -0.2}, {kNaN}, ErrorKind::InvalidInput, "BOCPD observation must be finite for update", 1.0},
      {"inf count", pois, {3.0}, {kInf}, ErrorKind::InvalidInput, "BOCPD observation must be finite for update", 2.0},
      {"fractional count", pois, {3.0, 4.0}, {2.5}, ErrorKind::InvalidInput,
       "poisson observation must be an integer-valued count; got 2.5", 2.0},
      {"not binary", bern, {1.0, 0.0}, {0.5}, ErrorKind::InvalidInput,
       "bernoulli observation must be exactly 0 or 1; got 0.5", 1.0},
      // The second huge value would overflow the sum of squares of the run
      // holding the first; stored, it would fail every later step.
      {"sum of squares overflows", gauss, {1.2e154}, {1.2e154}, ErrorKind::NumericalIssue,
       "gaussian posterior alpha/beta became non-finite or non-positive", 1.0},
      // Likewise the count sum of the run holding the first large count.
      {"count sum overflows", pois, {1.8e19}, {1.8e19}, ErrorKind::NumericalIssue,
       "poisson run sum=18000000000000000000 plus count 18000000000000000000 exceeds u64 range", 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BocpdConfig config;
    config.model = c.model;
    auto d = make(config);
    auto twin = make(config);
    for (double x : c.history) {
      ASSERT_TRUE(feed(d, x).ok());
      ASSERT_TRUE(feed(twin, x).ok());
    }
    const BocpdState before = d.save_state();
    const auto r = d.update(c.row, std::nullopt, plain_ctx());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.msg);
    EXPECT_EQ(d.save_state(), before);
    // The next valid observation continues as if the refused one never came.
    for (int i = 0; i < 2; ++i) {
      const auto a = feed(d, c.next);
      const auto b = feed(twin, c.next);
      ASSERT_TRUE(a.ok()) << a.error().display();
      ASSERT_TRUE(b.ok());
      expect_same_step(*a, *b);
    }
    EXPECT_EQ(d.save_state(), twin.save_state());
  }
}

// A cancelled token wins over a malformed row, which would otherwise fail as InvalidInput. The
// budget counts observations: with max_cost_evals 2 the third HardFail update is refused with
// used=3 and changes nothing, while SoftDegrade under the same limit still applies the
// observation.
TEST(BocpdDetector, ContextChecksComeFirstAndBudgetCountsObservations) {
  auto d = make();
  CancelToken token;
  token.cancel();
  ExecutionContext cancelled = plain_ctx();
  cancelled.cancel = &token;
  const double two[] = {1.0, 2.0};
  const auto r = d.update(two, std::nullopt, cancelled);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);

  Constraints limits;
  limits.max_cost_evals = 2;
  ExecutionContext hard(limits, ReproMode::Balanced, BudgetMode::HardFail);
  ExecutionContext soft(limits, ReproMode::Balanced, BudgetMode::SoftDegrade);
  const double one[] = {0.5};
  ASSERT_TRUE(d.update(one, std::nullopt, hard).ok());
  ASSERT_TRUE(d.update(one, std::nullopt, hard).ok());
  const BocpdState before = d.save_state();
  const auto over = d.update(one, std::nullopt, hard);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::ResourceLimit);
  EXPECT_EQ(over.error().message(), "constraints.max_cost_evals exceeded: used=3, limit=2, budget_mode=HardFail");
  EXPECT_EQ(d.save_state(), before);
  const auto degraded = d.update(one, std::nullopt, soft);
  ASSERT_TRUE(degraded.ok());
  // Index 2: the two HardFail successes took 0 and 1, and the refused call took none.
  EXPECT_EQ(degraded->t, 2u);
}

// load_state takes the edited state as given; the next update must refuse it with the text
// validate() reports and leave the loaded state untouched. The gate case also holds a NaN pending
// event, so its message shows the gate is checked before pending events.
TEST(BocpdDetector, InconsistentStatesAreRefusedBeforeAnyChange) {
  struct Case {
    const char* name;
    void (*edit)(BocpdState&);
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"no run lengths",
       [](BocpdState& s) {
         s.log_run_probs.clear();
         s.run_stats.clear();
       },
       "bocpd state requires at least one run-length probability"},
      {"length mismatch",
       [](BocpdState& s) {
         s.log_run_probs = {0.0, -1.0};
         s.run_stats.assign(3, GaussianStats{});
       },
       "bocpd state length mismatch: log_run_probs=2, run_stats=3"},
      {"gate before pending",
       [](BocpdState& s) {
         // After three observations t is 3, and last_alert_t must be strictly below t.
         s.alert_gate.last_alert_t = s.t;
         s.pending_events = {PendingEvent{kNaN, 0, 0}};
       },
       "alert gate last_alert_t=3 must be < t=3"},
      {"pending NaN", [](BocpdState& s) { s.pending_events = {PendingEvent{1.0, 0, 0}, PendingEvent{kInf, 1, 1}}; },
       "bocpd pending event contains non-finite observation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make();
    for (double x : {0.1, 0.2, 0.3}) ASSERT_TRUE(feed(d, x).ok());
    BocpdState s = d.save_state();
    c.edit(s);
    EXPECT_EQ(s.validate().error().message(), c.msg);
    d.load_state(s);
    const auto r = feed(d, 0.4, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.msg);
    // Compared through the written form: a NaN pending value equals nothing.
    EXPECT_EQ(json::write_text(d.save_state()), json::write_text(s));
  }
  // What validation does not look at: posterior values, pending events
  // without a watermark.
  BocpdState loose = BocpdState::initial(BocpdConfig{});
  // A NaN log probability passes validate(); entry values are checked when an update runs, as the
  // next test shows with +inf.
  loose.log_run_probs = {kNaN};
  loose.pending_events = {PendingEvent{1.0, 5, 0}};
  EXPECT_TRUE(loose.validate().ok());
}

// A loaded state the detector's own steps could not have produced is refused
// by the first update before anything changes: statistics of a foreign model,
// or a first entry of +inf, which used to fail deep in the recursion and, for
// a buffered observation, only after the buffer had changed.
TEST(BocpdDetector, ForeignOrBrokenLoadedStatesFailWithoutChange) {
  auto d = make();
  BocpdState s = BocpdState::initial(BocpdConfig{});
  // Poisson statistics on a Gaussian detector; the message names the entry index and both models.
  s.run_stats = {PoissonStats{}};
  d.load_state(s);
  auto r = feed(d, 1.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(),
            "bocpd state.run_stats[0] holds Poisson statistics; the detector's observation model is Gaussian");
  EXPECT_EQ(d.save_state(), s);

  BocpdConfig buffering;
  buffering.late_data = LateDataPolicy::buffer_within_window(1000, 4, OverflowPolicy::Error);
  auto b = make(buffering);
  ASSERT_TRUE(feed(b, 0.5, 100).ok());
  BocpdState broken = b.save_state();
  // +inf is not a log probability, which the update-time state check rejects.
  broken.log_run_probs[0] = kInf;
  b.load_state(broken);
  // An observation to apply, then a late one to buffer.
  for (std::int64_t t_ns : {200, 50}) {
    SCOPED_TRACE(t_ns);
    // 200 is past the watermark set at 100 and 50 is behind it; both fail with the same message
    // and leave the state as loaded, so the check precedes both the apply and the buffer path.
    r = feed(b, 0.5, t_ns);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "bocpd state.log_run_probs[0]=inf is not a log probability (must be <= 0)");
    EXPECT_EQ(b.save_state(), broken);
  }
}

// A constant hazard of 0.3 and a jump from values near 0 to 9 push p_change past the default alert
// threshold, shown as 0.500000. Each alerting step must reach it, record its index in the gate and
// disarm the gate; steps without an alert carry no reason.
TEST(BocpdDetector, AlertReasonAndGate) {
  BocpdConfig config;
  config.hazard = HazardSpec{*ConstantHazard::create(0.3)};
  auto d = make(config);
  bool seen = false;
  for (double x : {0.0, 0.1, -0.1, 0.05, 0.0, 9.0, 9.1}) {
    const auto r = feed(d, x);
    ASSERT_TRUE(r.ok());
    if (r->alert) {
      seen = true;
      EXPECT_GE(r->p_change, 0.5);
      EXPECT_EQ(r->alert_reason, "bocpd p_change " + text::fixed6(r->p_change) + " >= threshold 0.500000");
      EXPECT_EQ(d.state().alert_gate.last_alert_t, r->t);
      EXPECT_FALSE(d.state().alert_gate.armed);
    } else {
      EXPECT_FALSE(r->alert_reason.has_value());
    }
  }
  EXPECT_TRUE(seen);
  // Reason texts print both numbers with six decimals, so 0.7310585786 becomes 0.731059.
  EXPECT_EQ(alert_reason_text("bocpd", 0.7310585786, 0.5), "bocpd p_change 0.731059 >= threshold 0.500000");
}

// A second detector loaded with the state after five counts follows the first exactly for the
// remaining six. The alert policy in a loaded gate replaces the configured one, and reset rebuilds
// the initial state from that config, so the loaded policy stays while run statistics return to
// one empty Poisson entry.
TEST(BocpdDetector, SaveLoadAndResetKeepTheStream) {
  BocpdConfig config;
  config.model = ObservationModel{PoissonModel{}};
  auto a = make(config);
  const std::vector<double> counts = {3, 4, 2, 5, 3, 9, 11, 10, 12, 3, 4};
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(feed(a, counts[i]).ok());
  auto b = make(config);
  b.load_state(a.save_state());
  for (std::size_t i = 5; i < counts.size(); ++i) {
    const auto ra = feed(a, counts[i]);
    const auto rb = feed(b, counts[i]);
    ASSERT_TRUE(ra.ok() && rb.ok());
    expect_same_step(*ra, *rb);
  }

  // The loaded alert policy outlives a reset.
  BocpdState s = a.save_state();
  s.alert_gate.policy = AlertPolicy{0.9, 0.1, 5, 3};
  s.alert_gate.last_alert_t.reset();
  b.load_state(s);
  EXPECT_EQ(b.config().alert, s.alert_gate.policy);
  b.reset();
  EXPECT_EQ(b.save_state(), BocpdState::initial(b.config()));
  EXPECT_EQ(b.save_state().alert_gate, AlertGateState::fresh(AlertPolicy{0.9, 0.1, 5, 3}));
  EXPECT_EQ(b.save_state().run_stats, std::vector<ObservationStats>{PoissonStats{}});
}

// The reordering policy accepts an event up to 100 ns behind the watermark and holds at most 2. A
// late one is buffered without touching the run-length state; the next on-time observation first
// drains the buffer in timestamp order. The twin, with the default policy and no timestamps,
// receives the same values already sorted.
TEST(BocpdDetector, LateObservationsGoThroughTheEventTimeLayer) {
  BocpdConfig config;
  config.late_data = LateDataPolicy::reorder_by_timestamp(100, 2, OverflowPolicy::DropNewest);
  auto d = make(config);
  auto twin = make();  // sees the same values in timestamp order
  ASSERT_TRUE(feed(d, 0.1, 1000).ok());
  ASSERT_TRUE(feed(twin, 0.1).ok());
  const BocpdState before = d.save_state();

  auto r = feed(d, 0.7, 950);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->alert_reason, "late data buffered; detector state unchanged");
  // The buffered step's result keeps t at 0 and the state's t stays 1: nothing was applied.
  EXPECT_EQ(r->t, 0u);
  EXPECT_EQ(d.state().log_run_probs, before.log_run_probs);
  EXPECT_EQ(d.state().t, 1u);
  // 940 fills the second slot; 960 then finds both taken, and DropNewest discards it.
  ASSERT_TRUE(feed(d, 0.3, 940).ok());
  r = feed(d, 0.9, 960);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->alert_reason, "late data dropped (buffer capacity exceeded (max_buffer_items=2), overflow=DropNewest)");

  // Without a timestamp nothing passes while events wait.
  r = feed(d, 0.2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "BOCPD update received t_ns=None while pending late events exist; provide timestamps until the pending "
            "buffer drains");

  // The next on-time observation drains by timestamp first.
  r = feed(d, 0.2, 1000);
  ASSERT_TRUE(r.ok());
  // Drain order is 940 (0.3), 950 (0.7), then the on-time 0.2 at 1000, which the twin receives in
  // that order after its 0.1.
  for (double x : {0.3, 0.7, 0.2}) ASSERT_TRUE(feed(twin, x).ok());
  EXPECT_EQ(d.state().t, 4u);
  EXPECT_EQ(d.state().watermark_ns, 1000);
  EXPECT_EQ(d.state().log_run_probs, twin.state().log_run_probs);
  EXPECT_EQ(d.state().late_data.reordered_events, 1u);
  EXPECT_EQ(r->t, 3u);

  // Under Reject a late observation is counted and refused.
  auto strict = make();
  ASSERT_TRUE(feed(strict, 1.0, 10).ok());
  r = feed(strict, 1.0, 9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "late event rejected by policy=Reject: t_ns=9, watermark_ns=10");
  EXPECT_EQ(strict.state().late_data.late_events, 1u);
  EXPECT_TRUE(feed(strict, 1.0, 10).ok());
}

// update_many over a 40-row, one-column view must give the same step results and final state as 40
// single updates.
TEST(BocpdDetector, UpdateManyMatchesSingleUpdates) {
  const auto xs = normal_series(40, 9);
  auto view = TimeSeriesView::from_f64(xs, xs.size(), 1, CContiguous{}, std::nullopt, TimeIndexNone{},
                                       MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  auto a = make();
  auto b = make();
  const auto batch = update_many(a, *view, plain_ctx());
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const auto r = feed(b, xs[i]);
    ASSERT_TRUE(r.ok());
    expect_same_step((*batch)[i], *r);
  }
  EXPECT_EQ(a.save_state(), b.save_state());
}

}  // namespace lunor
