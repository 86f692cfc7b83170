/*
 * Exercises how the CUSUM and Page-Hinkley baseline detectors treat events whose t_ns falls below
 * the watermark under the Reject, buffer-within-window and reorder-by-timestamp late-data
 * policies. Each test drives a detector through testing::step, one observation with an optional
 * event time, then inspects the returned result and the saved state: the pending buffer, the
 * watermark, the late-data counters and the step counter t. Buffered events are applied only when
 * a later on-time event arrives, and they are applied before that event. Several tests therefore
 * check the state twice: after the buffering calls and after the drain. Failure cases check which
 * parts of the state a refused or failed step leaves untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "baseline_support.hpp"
#include "core/detectors.hpp"
#include "online/baseline.hpp"

namespace lunor {
namespace {

using testing::Context;
using testing::cusum_config;
using testing::make_detector;
using testing::page_hinkley_config;
using testing::step;

// Alert reason returned by a step whose event went into the pending buffer instead of being
// applied.
constexpr const char* kBuffered = "late data buffered; detector state unchanged";

// Collapses a result to "ok" or to its displayed error, kind prefix included, so one EXPECT_EQ
// covers both success and the exact failure text.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("ok") : r.error().display();
}

// Buffering policy shared by the CUSUM tests; only the overflow behaviour can be changed, and it
// defaults to Error.
LateDataPolicy window(OverflowPolicy overflow = OverflowPolicy::Error) {
  return LateDataPolicy::buffer_within_window(1000, 8, overflow);
}

// The score clamps at zero, so the order in which buffered values are
// applied shows in it: -5 then 3 leaves 3, 3 then -5 leaves 0.
TEST(BaselineLateData, BufferedEventsDrainInArrivalOrderBeforeTheNewObservation) {
  auto d = make_detector<CusumDetector>(cusum_config(0.0, 100.0, 0.0, window()));
  // The first event sets the watermark to 1000, so the events at 950 and 960 below are late.
  ASSERT_TRUE(step(d, 0.0, 1000).ok());
  for (auto [x, t_ns] : {std::pair{-5.0, std::int64_t{950}}, std::pair{3.0, std::int64_t{960}}}) {
    auto r = step(d, x, t_ns);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->alert_reason, kBuffered);
    // A buffered step reports t 0 and p_change 0 and leaves the state's t at 1, because nothing
    // has been applied yet.
    EXPECT_EQ(r->t, 0u);
    EXPECT_EQ(r->p_change, 0.0);
    EXPECT_EQ(d.state().t, 1u);
  }
  EXPECT_EQ(d.state().pending_events.size(), 2u);

  // The on-time event drains -5 (score 0), then 3 (score 3), then applies 1.0 itself (score 4).
  // That takes t from 1 to 4, and the result's t of 3 is this observation's index. The expected
  // 0.04 equals that score of 4 over the 100.0 passed to cusum_config.
  auto r = step(d, 1.0, 1100);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->t, 3u);
  EXPECT_FALSE(r->alert_reason.has_value());
  EXPECT_EQ(r->p_change, 0.04);
  EXPECT_EQ(d.state().score, 4.0);
  EXPECT_EQ(d.state().t, 4u);
  EXPECT_EQ(d.state().watermark_ns, 1100);
  EXPECT_TRUE(d.state().pending_events.empty());
  // The counters keep their totals after the drain. next_arrival_seq stays at 2 because the two
  // buffered events took 0 and 1 and draining does not reset it.
  EXPECT_EQ(d.state().late_data.late_events, 2u);
  EXPECT_EQ(d.state().late_data.buffered_events, 2u);
  EXPECT_EQ(d.state().late_data.reordered_events, 0u);
  EXPECT_EQ(d.state().next_arrival_seq, 2u);
  EXPECT_TRUE(d.state().validate().ok());
}

TEST(BaselineLateData, ReorderAppliesBufferedEventsByTimestamp) {
  // Page-Hinkley's running mean is order-free, its cumulative sum is not.
  const std::vector<std::pair<double, std::int64_t>> late = {{3.0, 30}, {1.0, 10}, {2.0, 20}};
  // The late values 3, 1, 2 carry times 30, 10, 20. Sorted by t_ns they become 1, 2, 3, the order
  // the timestamp-free reference detector is fed, so equal sums show the buffer was sorted before
  // it was applied.
  auto d = make_detector<PageHinkleyDetector>(
      page_hinkley_config(0.0, 100.0, 0.0, LateDataPolicy::reorder_by_timestamp(1000, 8, OverflowPolicy::Error)));
  auto by_time = make_detector<PageHinkleyDetector>(page_hinkley_config(0.0, 100.0, 0.0));
  ASSERT_TRUE(step(d, 0.0, 100).ok());
  ASSERT_TRUE(step(by_time, 0.0).ok());
  for (auto [x, t_ns] : late) ASSERT_TRUE(step(d, x, t_ns).ok());
  for (double x : {1.0, 2.0, 3.0, 4.0}) ASSERT_TRUE(step(by_time, x).ok());
  ASSERT_TRUE(step(d, 4.0, 200).ok());
  EXPECT_EQ(d.state().cumulative_sum, by_time.state().cumulative_sum);
  EXPECT_EQ(d.state().cumulative_min, by_time.state().cumulative_min);
  EXPECT_EQ(d.state().late_data.reordered_events, 2u);
  // t and n count all five observations once the three buffered ones have been applied.
  EXPECT_EQ(d.state().t, 5u);
  EXPECT_EQ(d.state().n, 5u);
}

TEST(BaselineLateData, AnAlertRaisedWhileDrainingReachesTheCallersResult) {
  auto d = make_detector<CusumDetector>(cusum_config(0.0, 4.0, 0.0, window()));
  ASSERT_TRUE(step(d, 0.0, 1000).ok());
  ASSERT_TRUE(step(d, 10.0, 950).ok());  // buffered
  auto r = step(d, -100.0, 1100);        // drains 10 (p 1, alert), then -100 (p 0)
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The result's t and p_change belong to -100, the new observation, but alert and alert_reason
  // carry the drained event's alert. That event's step index 1 is stored as last_alert_t.
  EXPECT_EQ(r->t, 2u);
  EXPECT_EQ(r->p_change, 0.0);
  EXPECT_TRUE(r->alert);
  EXPECT_EQ(r->alert_reason, "alert from drained late event t_ns=950: cusum p_change 1.000000 >= threshold 1.000000");
  EXPECT_EQ(r->run_length_mode, 1u);
  EXPECT_EQ(d.state().alert_gate.last_alert_t, 1u);
  // run_length_mode goes from 1 to 2 on the next step, counted from the drained alert.
  auto next = step(d, 0.0, 1200);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->alert);
  EXPECT_EQ(next->run_length_mode, 2u);
}

TEST(BaselineLateData, BudgetStopsTheDrainAndKeepsTheRestBuffered) {
  auto d = make_detector<CusumDetector>(cusum_config(0.0, 100.0, 0.0, window()));
  ASSERT_TRUE(step(d, 1.0, 1000).ok());
  ASSERT_TRUE(step(d, 2.0, 950).ok());
  ASSERT_TRUE(step(d, 4.0, 960).ok());
  // A limit of 2 cost evaluations, while two drained events plus the new one need 3.
  Context budget(2);
  EXPECT_EQ(error_of(step(d, budget, 8.0, 1100)),
            "resource limit exceeded: constraints.max_cost_evals exceeded: used=3, limit=2, budget_mode=HardFail");
  // The first drained event stays applied (t 2, score 1 + 2 = 3). The second keeps its place and
  // its arrival_seq of 1 in the buffer, and the watermark does not move to 1100.
  EXPECT_EQ(d.state().t, 2u);
  EXPECT_EQ(d.state().score, 3.0);
  ASSERT_EQ(d.state().pending_events.size(), 1u);
  EXPECT_EQ(d.state().pending_events[0], (PendingEvent{4.0, 960, 1}));
  EXPECT_EQ(d.state().watermark_ns, 1000);
}

TEST(BaselineLateData, AFailingDrainedEventGoesBackToItsPlace) {
  auto d = make_detector<CusumDetector>(cusum_config(0.0, 1.0, 0.0, window()));
  // A hand-built state in which adding the first pending event, 1e308, to the score of 1.7e308
  // overflows to infinity.
  CusumState s = d.save_state();
  s.t = s.steps_since_alert = 1;
  s.watermark_ns = 1000;
  s.score = 1.7e308;
  s.pending_events = {PendingEvent{1e308, 900, 0}, PendingEvent{0.0, 910, 1}};
  s.next_arrival_seq = 2;
  d.load_state(s);
  EXPECT_EQ(error_of(step(d, 0.0, 1100)), "numerical issue: CUSUM score became non-finite during update");
  // The saved state equals the one loaded, including score, watermark and pending order, so the
  // failed event went back to the head of the buffer.
  EXPECT_EQ(d.save_state(), s);
}

TEST(BaselineLateData, RefusalsChangeOnlyWhatTheyCount) {
  // Page-Hinkley with no late-data policy given; the messages below show that this means Reject.
  auto d = make_detector<PageHinkleyDetector>(page_hinkley_config(0.0, 1.0, 0.0));
  ASSERT_TRUE(step(d, 0.5, 1000).ok());
  const PageHinkleyState before = d.save_state();
  // The finiteness check comes before the late-event check and leaves every field unchanged.
  EXPECT_EQ(error_of(step(d, std::numeric_limits<double>::quiet_NaN(), 900)),
            "invalid input: Page-Hinkley observation must be finite for update");
  EXPECT_EQ(d.save_state(), before);
  EXPECT_EQ(error_of(step(d, 0.5, 900)),
            "invalid input: late event rejected by policy=Reject: t_ns=900, watermark_ns=1000");
  // A rejected late event still raises late_events but applies nothing.
  EXPECT_EQ(d.state().late_data.late_events, 1u);
  EXPECT_EQ(d.state().t, 1u);
  // Equal to the watermark is on time.
  auto r = step(d, 0.5, 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->t, 1u);
}

// Under Reject nothing drains, so a state holding buffered events would keep
// them for ever and refuse every update without an event time. It is refused
// as a whole instead, with a message that says why.
TEST(BaselineLateData, PendingEventsUnderRejectAreRefused) {
  CusumState s = CusumState::fresh(testing::baseline_policy());
  s.t = s.steps_since_alert = 1;
  s.watermark_ns = 1000;
  s.pending_events = {PendingEvent{2.0, 950, 0}, PendingEvent{3.0, 960, 1}};
  s.next_arrival_seq = 2;
  // The state passes its own validation; the refusal comes only from checking it against the
  // detector's policy.
  ASSERT_TRUE(s.validate().ok());
  const std::string refusal =
      "CUSUM state holds 2 pending late events, which late_data policy Reject never applies; "
      "load it into a detector with a buffering late_data policy";

  auto reject = make_detector<CusumDetector>(cusum_config(0.0, 1.0, 0.0));
  const Status refused = reject.check_state(s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid input: " + refusal);
  // load_state accepts the state anyway. Every later step then refuses it, with or without an
  // event time, and leaves it intact.
  reject.load_state(s);
  for (std::optional<std::int64_t> t_ns : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1100)}) {
    EXPECT_EQ(error_of(step(reject, 1.0, t_ns)), "invalid input: " + refusal);
    EXPECT_EQ(reject.save_state(), s);
  }

  auto buffering = make_detector<CusumDetector>(cusum_config(0.0, 1.0, 0.0, window()));
  EXPECT_TRUE(buffering.check_state(s).ok());
  buffering.load_state(s);
  // A buffering detector accepts the state but needs an event time before it can drain, so a step
  // without one is refused.
  EXPECT_EQ(error_of(step(buffering, 1.0)),
            "invalid input: CUSUM update received t_ns=None while pending late events exist; provide timestamps "
            "until the pending buffer drains");
  // Drains both pending events and then applies 1.0, taking t from 1 to 4. After that, steps
  // without event times are accepted again.
  auto r = step(buffering, 1.0, 1100);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(buffering.state().t, 4u);
  EXPECT_TRUE(step(buffering, 1.0).ok());

  // The same rule for Page-Hinkley, with its own name.
  PageHinkleyState p = PageHinkleyState::fresh(testing::baseline_policy(), 0.0);
  p.t = p.n = 1;
  p.watermark_ns = 5;
  p.steps_since_alert = 1;
  p.pending_events = {PendingEvent{1.0, 4, 0}};
  p.next_arrival_seq = 1;
  auto ph = make_detector<PageHinkleyDetector>(page_hinkley_config(0.0, 1.0, 0.0));
  EXPECT_EQ(ph.check_state(p).error().message(),
            "Page-Hinkley state holds 1 pending late events, which late_data policy Reject never applies; "
            "load it into a detector with a buffering late_data policy");
  // The state's own rules come first.
  p.n = 0;
  EXPECT_EQ(ph.check_state(p).error().message(), "Page-Hinkley state.n=0 must equal t=1 for incremental updates");
}

TEST(BaselineLateData, BatchesCarryTheViewsEventTimes) {
  const std::vector<double> xs = {0.0, 5.0, 1.0};
  const std::vector<std::int64_t> stamps = {1000, 950, 1100};
  // The explicit time index gives the three rows event times 1000, 950 and 1100, so update_many
  // buffers the middle row and drains it before the last.
  auto view = TimeSeriesView::from_f64(xs, 3, 1, CContiguous{}, std::nullopt, TimeIndexExplicit{stamps},
                                       MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  auto d = make_detector<CusumDetector>(cusum_config(0.0, 100.0, 0.0, window()));
  Context c;
  auto results = update_many(d, *view, c.ctx);
  ASSERT_TRUE(results.ok()) << results.error().display();
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[1].alert_reason, kBuffered);
  EXPECT_EQ((*results)[2].t, 2u);
  // A score of 0 + 5 + 1 = 6 shows the buffered 5.0 was applied, and the last result's t of 2
  // counts it.
  EXPECT_EQ(d.state().score, 6.0);
  EXPECT_EQ(d.state().watermark_ns, 1100);
}

}  // namespace
}  // namespace lunor
