#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/counting_poll.hpp"
#include "core/execution_context.hpp"
#include "core/manual_time.hpp"

using namespace lunor;
using namespace std::chrono;

namespace {

struct RecordingProgress : ProgressSink {
  std::vector<float> seen;
  void report(float f) override { seen.push_back(f); }
};

struct RecordingTelemetry : TelemetrySink {
  std::vector<std::pair<std::string, double>> seen;
  void record(std::string_view k, double v) override { seen.emplace_back(std::string(k), v); }
};

}  // namespace

TEST(ExecutionContext, WithoutHooksEverythingSucceeds) {
  Constraints c;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.record_scalar("offline.pelt.runtime_ms", 1.0);
  ctx.report_progress(0.5f);
  EXPECT_TRUE(ctx.check_cancelled().ok());
  EXPECT_EQ(*ctx.check_time_budget(MonotonicClock::now() - hours(1)), false);
  EXPECT_EQ(*ctx.check_cost_eval_budget(UINT64_MAX), false);
}

TEST(ExecutionContext, ProgressClampsAndDropsNonFinite) {
  Constraints c;
  RecordingProgress sink;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.progress = &sink;
  for (float f : {-0.5f, 1.5f, NAN, INFINITY, 0.25f}) ctx.report_progress(f);
  EXPECT_EQ(sink.seen, (std::vector<float>{0.0f, 1.0f, 0.25f}));
}

TEST(ExecutionContext, TelemetryPassesValuesUnchanged) {
  Constraints c;
  RecordingTelemetry sink;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.telemetry = &sink;
  ctx.record_scalar("k", NAN);
  ctx.record_scalar("offline.pelt.cost_evals", 12.0);
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_TRUE(std::isnan(sink.seen[0].second));
  EXPECT_EQ(sink.seen[1].first, "offline.pelt.cost_evals");
}

TEST(ExecutionContext, CostEvalBudgetBoundary) {
  Constraints c;
  c.max_cost_evals = 10;
  ExecutionContext hard(c, ReproMode::Balanced, BudgetMode::HardFail);
  ExecutionContext soft(c, ReproMode::Balanced, BudgetMode::SoftDegrade);
  EXPECT_EQ(*hard.check_cost_eval_budget(10), false);
  auto e = hard.check_cost_eval_budget(11);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ErrorKind::ResourceLimit);
  EXPECT_EQ(e.error().message(), "constraints.max_cost_evals exceeded: used=11, limit=10, budget_mode=HardFail");
  EXPECT_EQ(*soft.check_cost_eval_budget(10), false);
  EXPECT_EQ(*soft.check_cost_eval_budget(11), true);
  EXPECT_EQ(*soft.check_cost_eval_budget(12), true);
}

TEST(ExecutionContext, ElapsedMillisecondsRoundDown) {
  const Instant t0 = MonotonicClock::now();
  EXPECT_EQ(elapsed_ms_since(t0, t0 + microseconds(5900)), 5u);
  EXPECT_EQ(elapsed_ms_since(t0, t0 + milliseconds(6)), 6u);
  EXPECT_EQ(elapsed_ms_since(t0, t0 + seconds(3) + nanoseconds(999'999)), 3000u);
  EXPECT_EQ(elapsed_ms_since(t0, t0), 0u);
}

TEST(ExecutionContext, TimeBudget) {
  Constraints c;
  c.time_budget_ms = 5;
  ExecutionContext hard(c, ReproMode::Balanced, BudgetMode::HardFail);
  ExecutionContext soft(c, ReproMode::Balanced, BudgetMode::SoftDegrade);
  // A run just started is within its budget; an hour's budget keeps that
  // true when the thread is descheduled between the two readings.
  Constraints roomy;
  roomy.time_budget_ms = 3'600'000;
  EXPECT_EQ(*ExecutionContext(roomy, ReproMode::Balanced, BudgetMode::HardFail).check_time_budget(MonotonicClock::now()),
            false);
  const Instant long_ago = MonotonicClock::now() - seconds(10);
  auto e = hard.check_time_budget(long_ago);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ErrorKind::ResourceLimit);
  const std::string msg = e.error().message();
  EXPECT_EQ(msg.rfind("constraints.time_budget_ms exceeded: elapsed_ms=", 0), 0u);
  EXPECT_NE(msg.find(", limit_ms=5, budget_mode=HardFail"), std::string::npos);
  EXPECT_EQ(*soft.check_time_budget(long_ago), true);
}

// A search whose steps each take just under a millisecond never counts as
// slow; the budget must still be enforced whenever the clock is read.
TEST(ExecutionContext, ClockReadingAfterQuickStepsEnforcesTheBudget) {
  Constraints c;
  c.time_budget_ms = 5;
  const Instant long_ago = MonotonicClock::now() - seconds(10);
  ExecutionContext hard(c, ReproMode::Balanced, BudgetMode::HardFail);
  ExecutionContext soft(c, ReproMode::Balanced, BudgetMode::SoftDegrade);
  StepClock hard_clock;
  StepClock soft_clock;
  // The first step always reads the clock, and it was quick.
  auto e = hard.check_after_step(hard_clock, long_ago);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ErrorKind::ResourceLimit);
  auto s = soft.check_after_step(soft_clock, long_ago);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(*s);
  Constraints roomy;
  roomy.time_budget_ms = 3'600'000;
  const ExecutionContext hard_roomy(roomy, ReproMode::Balanced, BudgetMode::HardFail);
  StepClock within;
  auto w = hard_roomy.check_after_step(within, MonotonicClock::now());
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(*w);
}

// The clock counts work, not steps: however far a run of light steps has
// stretched the stride, a heavy step is followed by a reading.
TEST(ExecutionContext, AHeavyStepAfterLightOnesReadsTheClock) {
  StepClock clock;
  for (int i = 0; i < (1 << 22); ++i) (void)clock.step_done();
  EXPECT_NE(clock.step_done(std::numeric_limits<std::uint64_t>::max()), StepClock::Due::Nothing);
}

TEST(ExecutionContext, Cancellation) {
  Constraints c;
  CancelToken token;
  ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
  ctx.cancel = &token;
  EXPECT_TRUE(ctx.check_cancelled().ok());
  token.cancel();
  auto st = ctx.check_cancelled();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(ctx.check_cancelled_every(7, 0).ok());     // period 0 acts as 1
  EXPECT_TRUE(ctx.check_cancelled_every(7, 3).ok());      // not read off-period
  EXPECT_FALSE(ctx.check_cancelled_every(0, 1000).ok());  // iteration 0 always reads
  EXPECT_FALSE(ctx.check_cancelled_every(3000, 1000).ok());
}

namespace {

using lunor::testing::ManualTime;

// The steps after which `clock` was read, over `steps` steps of weight 1,
// with what each reading found due.
std::vector<std::pair<std::uint64_t, StepClock::Due>> readings(StepClock& clock, std::uint64_t steps) {
  std::vector<std::pair<std::uint64_t, StepClock::Due>> seen;
  for (std::uint64_t i = 1; i <= steps; ++i) {
    const StepClock::Due due = clock.step_done();
    if (due != StepClock::Due::Nothing) seen.emplace_back(i, due);
  }
  return seen;
}

}  // namespace

// Readings less than a millisecond apart double the stride up to 2^20 units;
// they find only the environment's poll due.
TEST(StepClock, QuickReadingsDoubleTheStrideUpToItsCap) {
  ManualTime held;
  const ScopedTimeSource scope(held);
  StepClock clock;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 20;
  // The stride reaches the cap at the reading after step 2^21 - 1; three
  // readings at the cap follow.
  const std::uint64_t steps = 5 * kCap;
  std::vector<std::pair<std::uint64_t, StepClock::Due>> want;
  std::uint64_t at = 0;
  for (std::uint64_t stride = 1;; stride = std::min(stride * 2, kCap)) {
    at += stride;
    if (at > steps) break;
    want.emplace_back(at, StepClock::Due::Poll);
  }
  EXPECT_EQ(readings(clock, steps), want);
}

// How long the steps between two readings took decides what comes next: over
// a millisecond each, the checks now and a reading after every step; a
// millisecond in all but not per step, the same stride; less, a doubled one.
TEST(StepClock, StepsOverAMillisecondEachBringTheChecksAfterEveryStep) {
  using std::chrono::microseconds;
  using Due = StepClock::Due;
  struct Case {
    const char* what;
    microseconds per_reading;
    std::vector<std::pair<std::uint64_t, Due>> want;
  };
  const Case cases[] = {
      {"2 ms a step", microseconds(2000), {{1, Due::Checks}, {2, Due::Checks}, {3, Due::Checks}, {4, Due::Checks},
                                          {5, Due::Checks}, {6, Due::Checks}}},
      {"1.001 ms a step", microseconds(1001), {{1, Due::Checks}, {2, Due::Checks}, {3, Due::Checks},
                                               {4, Due::Checks}, {5, Due::Checks}, {6, Due::Checks}}},
      {"1 ms a reading", microseconds(1000), {{1, Due::Poll}, {2, Due::Poll}, {3, Due::Poll}, {4, Due::Poll},
                                              {5, Due::Poll}, {6, Due::Poll}}},
      {"0.999 ms a reading", microseconds(999), {{1, Due::Poll}, {3, Due::Poll}}},
  };
  for (const Case& k : cases) {
    ManualTime time;
    time.per_reading = k.per_reading;
    const ScopedTimeSource scope(time);
    StepClock clock;
    EXPECT_EQ(readings(clock, 6), k.want) << k.what;
  }
}

// A slow reading after a long run of quick ones brings the stride back to 1.
TEST(StepClock, ASlowReadingResetsTheStride) {
  ManualTime time;
  const ScopedTimeSource scope(time);
  StepClock clock;
  (void)readings(clock, 1000);  // stride 1024 now, next reading after step 1023
  time.per_reading = std::chrono::seconds(10);
  const auto seen = readings(clock, 1024 + 24);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::uint64_t{23}, StepClock::Due::Poll));  // the held reading moves time on
  EXPECT_EQ(seen[1], std::make_pair(std::uint64_t{1024 + 23}, StepClock::Due::Checks));
  EXPECT_EQ(seen[2], std::make_pair(std::uint64_t{1024 + 24}, StepClock::Due::Checks));
}

// What a reading runs: the poll alone after quick steps (a cancel token waits
// for the paced check), the cancel token and the poll after slow ones.
TEST(StepClock, AReadingAfterSlowStepsRunsTheCancellationCheck) {
  Constraints c;
  CancelToken cancelled;
  cancelled.cancel();
  struct Case {
    const char* what;
    std::chrono::microseconds per_reading;
    bool set_token;
    std::uint64_t poll_fires_at;
    bool want_cancelled;
    std::uint64_t want_asked;
  };
  const Case cases[] = {
      {"quick, token set", std::chrono::microseconds(0), true, lunor::testing::kNeverFires, false, 1},
      // The token answers first; the poll is not asked.
      {"slow, token set", std::chrono::microseconds(5000), true, lunor::testing::kNeverFires, true, 0},
      {"quick, poll fires", std::chrono::microseconds(0), false, 1, true, 1},
      {"slow, poll fires", std::chrono::microseconds(5000), false, 1, true, 1},
      {"slow, nothing set", std::chrono::microseconds(5000), false, lunor::testing::kNeverFires, false, 1},
  };
  for (const Case& k : cases) {
    ManualTime time;
    time.per_reading = k.per_reading;
    const ScopedTimeSource scope(time);
    lunor::testing::CountingPoll poll(k.poll_fires_at);
    ExecutionContext ctx(c, ReproMode::Balanced, BudgetMode::HardFail);
    ctx.cancel = k.set_token ? &cancelled : nullptr;
    ctx.interrupt = &poll;
    StepClock clock;
    const Result<bool> r = ctx.check_after_step(clock, MonotonicClock::now());
    EXPECT_EQ(!r.ok(), k.want_cancelled) << k.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), LunorError::cancelled()) << k.what;
    }
    EXPECT_EQ(poll.asked, k.want_asked) << k.what;
  }
}

// The installed source serves the calling thread until its scope ends, and
// the one installed before it comes back.
TEST(StepClock, AnInstalledTimeSourceLastsForItsScope) {
  ManualTime outer;
  outer.at = Instant{} + std::chrono::hours(1);
  const ScopedTimeSource outer_scope(outer);
  {
    ManualTime inner;
    inner.at = Instant{} + std::chrono::hours(2);
    const ScopedTimeSource inner_scope(inner);
    EXPECT_EQ(step_clock_now(), Instant{} + std::chrono::hours(2));
  }
  EXPECT_EQ(step_clock_now(), Instant{} + std::chrono::hours(1));
}
