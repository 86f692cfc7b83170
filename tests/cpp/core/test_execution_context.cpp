#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/execution_context.hpp"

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
  EXPECT_EQ(*hard.check_time_budget(MonotonicClock::now()), false);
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
  StepClock within;
  auto w = hard.check_after_step(within, MonotonicClock::now());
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
