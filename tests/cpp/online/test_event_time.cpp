/*
 * Drives event-time late-data handling through ScriptedDetector, whose members record each applied
 * value, where it came from and how many results it produced. A Scenario seeds the watermark,
 * pending buffer, next arrival number and counters, then feeds timed or untimed updates. For each
 * update, run checks whether it was applied, answered with a reason while step, score, watermark
 * and gate stay unchanged, or refused with an error, along with the counters and buffer after it.
 * At the end it checks the applied sequence and the watermark. Further tests cover drain order,
 * overflow drops, saturation, a failed drain, the alerts a draining step names, policy validation
 * and the JSON form of counters and pending events.
 */
#include "online/event_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "online/read_cases.hpp"
#include "online/scripted_detector.hpp"

namespace lunor {
namespace {

using event_time::ApplySource;
using testing::check_reads;
using testing::ScriptedDetector;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Counters in the order late, buffered, reordered, dropped oldest, dropped newest and overflow
// errors; unset ones are zero, so C(1, 1) is one late event that was buffered.
LateDataCounters C(std::uint64_t late = 0, std::uint64_t buffered = 0, std::uint64_t reordered = 0,
                   std::uint64_t dropped_oldest = 0, std::uint64_t dropped_newest = 0,
                   std::uint64_t overflow_errors = 0) {
  return LateDataCounters{late, buffered, reordered, dropped_oldest, dropped_newest, overflow_errors};
}

// Value, event timestamp, arrival number.
PendingEvent E(double x, std::int64_t t_ns, std::uint64_t seq) { return PendingEvent{x, t_ns, seq}; }

LateDataPolicy buffer(std::int64_t delay, std::size_t items, OverflowPolicy overflow) {
  return LateDataPolicy::buffer_within_window(delay, items, overflow);
}
LateDataPolicy reorder(std::int64_t delay, std::size_t items, OverflowPolicy overflow) {
  return LateDataPolicy::reorder_by_timestamp(delay, items, overflow);
}

// What one update answers: the observation applied (no text), a buffered or
// dropped observation answered with a reason, or an error.
struct Outcome {
  // Applied updates carry no reason; Answered ones carry it in alert_reason and Refused ones as
  // the error's display text.
  enum class Kind { Applied, Answered, Refused } kind;
  std::string text;
};
Outcome applied() { return {Outcome::Kind::Applied, ""}; }
Outcome answered(std::string reason) { return {Outcome::Kind::Answered, std::move(reason)}; }
Outcome refused(std::string error) { return {Outcome::Kind::Refused, std::move(error)}; }

struct Update {
  double x;
  std::optional<std::int64_t> t_ns;
  Outcome outcome;
  LateDataCounters counters;  // after the update
  // The buffer after the update, in stored order.
  std::vector<PendingEvent> pending;
};

// The state a scenario starts from (as a loaded state could be).
struct Initial {
  Initial() = default;
  // Lets a scenario give only a watermark, or up to all four parts, in one brace list.
  Initial(std::optional<std::int64_t> watermark, std::vector<PendingEvent> pending_events = {},
          std::uint64_t next_seq = 0, LateDataCounters late = {})
      : watermark_ns(watermark), pending(std::move(pending_events)), next_arrival_seq(next_seq), counters(late) {}
  std::optional<std::int64_t> watermark_ns;
  std::vector<PendingEvent> pending;
  std::uint64_t next_arrival_seq = 0;
  LateDataCounters counters;
};

struct Scenario {
  const char* name;
  LateDataPolicy policy;
  Initial initial;
  std::vector<Update> updates;
  std::vector<double> applied;  // every observation the step applied, in order
  // The watermark after the last update.
  std::optional<std::int64_t> watermark_ns;
};

void run(const Scenario& s) {
  SCOPED_TRACE(s.name);
  // Scores stay below the threshold: these scenarios are about buffering.
  ScriptedDetector d(s.policy, AlertPolicy::baseline_default());
  // Seeded straight into the state, so a buffer can start over capacity or with arrival numbers
  // out of stored order.
  d.state.watermark_ns = s.initial.watermark_ns;
  d.state.pending_events = s.initial.pending;
  d.state.next_arrival_seq = s.initial.next_arrival_seq;
  d.state.late_data = s.initial.counters;
  int results = 0;
  for (std::size_t i = 0; i < s.updates.size(); ++i) {
    const Update& u = s.updates[i];
    SCOPED_TRACE("update " + std::to_string(i));
    // Snapshots that show answered and refused updates leave step count, score, watermark and gate
    // as they were.
    const std::uint64_t t_before = d.state.t;
    const double p_before = d.state.last_p;
    const auto watermark_before = d.state.watermark_ns;
    const auto gate_before = d.state.alert_gate;
    const Result<OnlineStepResult> r = d.update(u.x, u.t_ns);
    switch (u.outcome.kind) {
      case Outcome::Kind::Applied:
        ASSERT_TRUE(r.ok()) << r.error().display();
        ++results;
        EXPECT_EQ(r->alert_reason, std::nullopt);
        // The scripted step reports the value itself as p_change, which ties the result to this
        // observation.
        EXPECT_EQ(r->p_change, u.x);
        // A result's t is the applied step's zero-based index, one less than the step count after
        // it.
        EXPECT_EQ(r->t, d.state.t - 1);
        break;
      case Outcome::Kind::Answered:
        ASSERT_TRUE(r.ok()) << r.error().display();
        ++results;
        EXPECT_EQ(r->alert_reason, std::optional<std::string>(u.outcome.text));
        // The unchanged detector answers: same step, score, watermark, gate.
        EXPECT_FALSE(r->alert);
        EXPECT_EQ(d.state.t, t_before);
        // Before any applied step the answer reports t 0 instead of wrapping below zero.
        EXPECT_EQ(r->t, t_before == 0 ? 0 : t_before - 1);
        EXPECT_EQ(r->p_change, p_before);
        EXPECT_EQ(d.state.watermark_ns, watermark_before);
        EXPECT_EQ(d.state.alert_gate, gate_before);
        break;
      case Outcome::Kind::Refused:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), u.outcome.text);
        EXPECT_EQ(d.state.t, t_before);
        EXPECT_EQ(d.state.watermark_ns, watermark_before);
        break;
    }
    // Counters and buffer are checked after every outcome, since refusals count too.
    EXPECT_EQ(d.state.late_data, u.counters);
    EXPECT_EQ(d.state.pending_events, u.pending);
  }
  EXPECT_EQ(d.applied, s.applied);
  EXPECT_EQ(d.state.watermark_ns, s.watermark_ns);
  // Drained observations are applied but never answered on their own.
  EXPECT_EQ(d.materialized, results);
}

TEST(EventTime, RejectPolicy) {
  // 1000, equal to the watermark, is on time; 999 is one behind, so it is counted late and
  // refused; the untimed 0.3 applies and leaves the watermark at 1000 for 1001 to move.
  run({"late observations are counted and refused, the rest applies",
       LateDataPolicy::reject(),
       {},
       {
           {0.1, 1000, applied(), C(), {}},
           {0.1, 1000, applied(), C(), {}},
           {0.2, 999, refused("invalid input: late event rejected by policy=Reject: t_ns=999, watermark_ns=1000"),
            C(1), {}},
           {0.3, std::nullopt, applied(), C(1), {}},
           {0.4, 1001, applied(), C(1), {}},
       },
       {0.1, 0.1, 0.3, 0.4},
       1001});
  // With no watermark, -5 applies and sets one; untimed updates leave it there, so -6 is then
  // late.
  run({"without a watermark nothing is late; no timestamp never moves it",
       LateDataPolicy::reject(),
       {},
       {
           {0.1, std::nullopt, applied(), C(), {}},
           {0.2, -5, applied(), C(), {}},
           {0.3, std::nullopt, applied(), C(), {}},
           {0.4, -6, refused("invalid input: late event rejected by policy=Reject: t_ns=-6, watermark_ns=-5"), C(1),
            {}},
       },
       {0.1, 0.2, 0.3},
       -5});
  // Reject applies 1001 without touching the loaded event at 990, and while that event stays,
  // every untimed update is refused.
  run({"a loaded buffer is never drained and blocks updates without timestamps",
       LateDataPolicy::reject(),
       {1000, {E(0.7, 990, 0)}, 1, C()},
       {
           {0.1, 1001, applied(), C(), {E(0.7, 990, 0)}},
           {0.2, std::nullopt,
            refused("invalid input: Scripted update received t_ns=None while pending late events exist; provide "
                    "timestamps until the pending buffer drains"),
            C(), {E(0.7, 990, 0)}},
       },
       {0.1},
       1001});
}

TEST(EventTime, BufferingWithinTheWindow) {
  const std::string buffered = "late data buffered; detector state unchanged";
  // Delay is watermark minus timestamp: 1000 - 950 = 50 and 1000 - 900 = 100 fit the 100 ns
  // window, but 1000 - 899 = 101 does not and counts as late and as an overflow error. 1000, equal
  // to the watermark, drains the buffer in arrival order before applying 0.5.
  run({"buffered within the delay window, refused beyond it, drained in arrival order",
       buffer(100, 4, OverflowPolicy::Error),
       {},
       {
           {0.1, 1000, applied(), C(), {}},
           {0.2, 950, answered(buffered), C(1, 1), {E(0.2, 950, 0)}},
           {0.3, 900, answered(buffered), C(2, 2), {E(0.2, 950, 0), E(0.3, 900, 1)}},
           {0.4, 899,
            refused("invalid input: late-data overflow (policy=BufferWithinWindow, overflow=Error): delay exceeded "
                    "window (delay_ns=101, max_delay_ns=100)"),
            C(3, 2, 0, 0, 0, 1), {E(0.2, 950, 0), E(0.3, 900, 1)}},
           {0.5, 1000, applied(), C(3, 2, 0, 0, 0, 1), {}},
       },
       {0.1, 0.2, 0.3, 0.5},
       1000});
  // Capacity 1: the second late event is refused with the capacity reason; the buffered one stays
  // unapplied, since nothing on time follows.
  run({"a full buffer refuses with the capacity reason",
       buffer(1000, 1, OverflowPolicy::Error),
       {},
       {
           {0.1, 1000, applied(), C(), {}},
           {0.2, 990, answered(buffered), C(1, 1), {E(0.2, 990, 0)}},
           {0.3, 980,
            refused("invalid input: late-data overflow (policy=BufferWithinWindow, overflow=Error): buffer capacity "
                    "exceeded (max_buffer_items=1)"),
            C(2, 1, 0, 0, 0, 1), {E(0.2, 990, 0)}},
       },
       {0.1},
       1000});
  // The untimed 0.3 is refused while 990 waits; after 1000 drains it, untimed updates apply again.
  run({"an update without timestamp waits until the buffer drains",
       buffer(1000, 4, OverflowPolicy::Error),
       {},
       {
           {0.1, 1000, applied(), C(), {}},
           {0.2, 990, answered(buffered), C(1, 1), {E(0.2, 990, 0)}},
           {0.3, std::nullopt,
            refused("invalid input: Scripted update received t_ns=None while pending late events exist; provide "
                    "timestamps until the pending buffer drains"),
            C(1, 1), {E(0.2, 990, 0)}},
           {0.4, 1000, applied(), C(1, 1), {}},
           {0.5, std::nullopt, applied(), C(1, 1), {}},
       },
       {0.1, 0.2, 0.4, 0.5},
       1000});
  // kI64Max - kI64Min would overflow, so the delay is clamped to kI64Max and then compared with
  // the 100 ns window.
  run({"the delay saturates instead of wrapping",
       reorder(100, 4, OverflowPolicy::Error),
       {kI64Max, {}, 0, C()},
       {
           {0.1, kI64Min,
            refused("invalid input: late-data overflow (policy=ReorderByTimestamp, overflow=Error): delay exceeded "
                    "window (delay_ns=9223372036854775807, max_delay_ns=100)"),
            C(1, 0, 0, 0, 0, 1), {}},
       },
       {},
       kI64Max});
  // The clamped delay equals a kI64Max window and does not exceed it, so the event is buffered.
  run({"a saturated delay fits the widest window",
       buffer(kI64Max, 4, OverflowPolicy::Error),
       {kI64Max, {}, 0, C()},
       {
           {0.1, kI64Min, answered(buffered), C(1, 1), {E(0.1, kI64Min, 0)}},
       },
       {},
       kI64Max});
}

TEST(EventTime, OverflowDrops) {
  const std::string buffered = "late data buffered; detector state unchanged";
  const std::string capacity1 = "buffer capacity exceeded (max_buffer_items=1)";
  const std::string capacity2 = "buffer capacity exceeded (max_buffer_items=2)";
  // DropNewest answers instead of refusing: the event over capacity and the one 1005 ns behind the
  // watermark are both dropped, counted late and dropped newest, but not buffered.
  run({"drop newest keeps the buffer",
       reorder(1000, 1, OverflowPolicy::DropNewest),
       {},
       {
           {0.1, 1000, applied(), C(), {}},
           {0.2, 990, answered(buffered), C(1, 1), {E(0.2, 990, 0)}},
           {0.3, 980, answered("late data dropped (" + capacity1 + ", overflow=DropNewest)"), C(2, 1, 0, 0, 1),
            {E(0.2, 990, 0)}},
           {0.4, -5,
            answered("late data dropped (delay exceeded window (delay_ns=1005, max_delay_ns=1000), overflow=DropNewest)"),
            C(3, 1, 0, 0, 2), {E(0.2, 990, 0)}},
           {0.6, 1000, applied(), C(3, 1, 0, 0, 2), {}},
       },
       {0.1, 0.2, 0.6},
       1000});
  // Capacity 2 with two waiting: 985 enters after the first arrival, 0.2, is removed, and the
  // drain at 1001 runs in arrival order 0.3, 0.4.
  run({"drop oldest removes the first arrival",
       buffer(1000, 2, OverflowPolicy::DropOldest),
       {},
       {
           {0.1, 1000, applied(), C(), {}},
           {0.2, 990, answered(buffered), C(1, 1), {E(0.2, 990, 0)}},
           {0.3, 980, answered(buffered), C(2, 2), {E(0.2, 990, 0), E(0.3, 980, 1)}},
           {0.4, 985, answered("late data buffered after dropping oldest (" + capacity2 + ", overflow=DropOldest)"),
            C(3, 3, 0, 1), {E(0.3, 980, 1), E(0.4, 985, 2)}},
           {0.5, 1001, applied(), C(3, 3, 0, 1), {}},
       },
       {0.1, 0.3, 0.4, 0.5},
       1001});
  // Under timestamp order the oldest is the earliest timestamp, 980, not the first arrival; 985
  // then drains before 990 from behind the front, counted as one reordered.
  run({"drop oldest by timestamp removes the earliest event",
       reorder(1000, 2, OverflowPolicy::DropOldest),
       {},
       {
           {0.1, 1000, applied(), C(), {}},
           {0.2, 990, answered(buffered), C(1, 1), {E(0.2, 990, 0)}},
           {0.3, 980, answered(buffered), C(2, 2), {E(0.2, 990, 0), E(0.3, 980, 1)}},
           {0.4, 985, answered("late data buffered after dropping oldest (" + capacity2 + ", overflow=DropOldest)"),
            C(3, 3, 0, 1), {E(0.2, 990, 0), E(0.4, 985, 2)}},
           {0.5, 1001, applied(), C(3, 3, 1, 1), {}},
       },
       {0.1, 0.4, 0.2, 0.5},
       1001});
  // Under DropOldest a delay beyond the window still buffers. The first time there is nothing to
  // drop, so dropped_oldest stays 0; the second time 0.2 is removed. No drain happens, since no
  // on-time update follows.
  run({"drop oldest buffers an observation beyond the window, dropping only when there is something",
       buffer(10, 2, OverflowPolicy::DropOldest),
       {},
       {
           {0.1, 1000, applied(), C(), {}},
           {0.2, 900,
            answered("late data buffered after dropping oldest (delay exceeded window (delay_ns=100, "
                     "max_delay_ns=10), overflow=DropOldest)"),
            C(1, 1), {E(0.2, 900, 0)}},
           {0.3, 800,
            answered("late data buffered after dropping oldest (delay exceeded window (delay_ns=200, "
                     "max_delay_ns=10), overflow=DropOldest)"),
            C(2, 2, 0, 1), {E(0.3, 800, 1)}},
       },
       {0.1},
       1000});
  // A loaded buffer of three against capacity 1: the earliest, 970, is removed, but two still fill
  // the buffer, so 995 itself is dropped and both drop counters rise.
  run({"drop oldest over a loaded buffer beyond capacity still drops the newest",
       reorder(1000, 1, OverflowPolicy::DropOldest),
       {1000, {E(0.7, 990, 0), E(0.8, 980, 1), E(0.9, 970, 2)}, 3, C()},
       {
           {0.2, 995, answered("late data dropped (" + capacity1 + ", overflow=DropOldest)"), C(1, 0, 0, 1, 1),
            {E(0.7, 990, 0), E(0.8, 980, 1)}},
       },
       {},
       1000});
}

TEST(EventTime, DrainOrder) {
  const std::string buffered = "late data buffered; detector state unchanged";
  // Drains 10, 20, 30; 10 and 20 each come from behind the front event at 30, so reordered is 2,
  // and the on-time 0.05 applies last.
  run({"reorder applies by timestamp and counts events taken from behind the front",
       reorder(1000, 8, OverflowPolicy::Error),
       {},
       {
           {0.0, 100, applied(), C(), {}},
           {0.3, 30, answered(buffered), C(1, 1), {E(0.3, 30, 0)}},
           {0.1, 10, answered(buffered), C(2, 2), {E(0.3, 30, 0), E(0.1, 10, 1)}},
           {0.2, 20, answered(buffered), C(3, 3), {E(0.3, 30, 0), E(0.1, 10, 1), E(0.2, 20, 2)}},
           {0.05, 100, applied(), C(3, 3, 2), {}},
       },
       {0.0, 0.1, 0.2, 0.3, 0.05},
       100});
  // Arrival order counts no reordering.
  run({"buffer within window applies the same events in arrival order",
       buffer(1000, 8, OverflowPolicy::Error),
       {},
       {
           {0.0, 100, applied(), C(), {}},
           {0.3, 30, answered(buffered), C(1, 1), {E(0.3, 30, 0)}},
           {0.1, 10, answered(buffered), C(2, 2), {E(0.3, 30, 0), E(0.1, 10, 1)}},
           {0.2, 20, answered(buffered), C(3, 3), {E(0.3, 30, 0), E(0.1, 10, 1), E(0.2, 20, 2)}},
           {0.05, 100, applied(), C(3, 3), {}},
       },
       {0.0, 0.3, 0.1, 0.2, 0.05},
       100});
  // 10 goes first; the two at 20 go by arrival number, 4 before 5, not by stored position. Both 10
  // and the seq-4 event are taken from behind the front, giving reordered 2.
  run({"equal timestamps keep their arrival order",
       reorder(1000, 8, OverflowPolicy::Error),
       {100, {E(0.1, 20, 5), E(0.2, 10, 6), E(0.3, 20, 4)}, 7, C()},
       {
           {0.4, 100, applied(), C(0, 0, 2), {}},
       },
       {0.2, 0.3, 0.1, 0.4},
       100});
}

TEST(EventTime, CountersSaturate) {
  // All six counters at the u64 maximum.
  const LateDataCounters full = C(kU64Max, kU64Max, kU64Max, kU64Max, kU64Max, kU64Max);
  // The buffered event takes arrival number kU64Max, and the counters and that number stay at the
  // maximum rather than wrapping.
  run({"every counter and the arrival number stay at the largest value",
       reorder(1000, 1, OverflowPolicy::DropNewest),
       {1000, {}, kU64Max, full},
       {
           {0.1, 990, answered("late data buffered; detector state unchanged"), full, {E(0.1, 990, kU64Max)}},
           {0.2, 980, answered("late data dropped (buffer capacity exceeded (max_buffer_items=1), overflow=DropNewest)"),
            full, {E(0.1, 990, kU64Max)}},
           {0.3, 1000, applied(), full, {}},
       },
       {0.1, 0.3},
       1000});
}

// A drained event that the step refuses goes back where it was; what was
// drained before it stays applied and the new observation is not applied.
TEST(EventTime, FailedDrainPutsTheEventBack) {
  struct Case {
    const char* name;
    LateDataPolicy policy;
    std::vector<PendingEvent> pending;
    std::vector<double> applied;
    std::vector<PendingEvent> left;
    LateDataCounters counters;
  };
  // Timestamp order drains 10 first, then -1.0 at 20, which fails and goes back; reordered counts
  // already taken stay, 2 in the second case and 1 in the third.
  const std::vector<Case> cases = {
      {"arrival order", buffer(1000, 8, OverflowPolicy::Error), {E(0.1, 10, 0), E(-1.0, 20, 1), E(0.3, 30, 2)},
       {0.1}, {E(-1.0, 20, 1), E(0.3, 30, 2)}, C()},
      {"timestamp order", reorder(1000, 8, OverflowPolicy::Error), {E(0.3, 30, 0), E(-1.0, 20, 1), E(0.1, 10, 2)},
       {0.1}, {E(0.3, 30, 0), E(-1.0, 20, 1)}, C(0, 0, 2)},
      {"first event fails", reorder(1000, 8, OverflowPolicy::Error), {E(0.3, 30, 0), E(-1.0, 5, 1)}, {},
       {E(0.3, 30, 0), E(-1.0, 5, 1)}, C(0, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDetector d(c.policy, AlertPolicy::bocpd_default());
    d.state.watermark_ns = 100;
    d.state.pending_events = c.pending;
    // 200 is ahead of every waiting timestamp, so the whole buffer is due to drain before 0.5.
    const Result<OnlineStepResult> r = d.update(0.5, 200);
    ASSERT_FALSE(r.ok());
    // In every case the step fails on the -1.0 event.
    EXPECT_EQ(r.error().display(), "numerical issue: scripted step refuses negative scores");
    EXPECT_EQ(d.applied, c.applied);
    EXPECT_EQ(d.state.pending_events, c.left);
    EXPECT_EQ(d.state.late_data, c.counters);
    // The watermark stays at 100, and no result is produced because the update failed.
    EXPECT_EQ(d.state.watermark_ns, std::optional<std::int64_t>(100));
    EXPECT_EQ(d.materialized, 0);
  }
}

// Every alert raised while the buffer drains reaches the caller through the
// step's own result, so none is lost or silently used up: the reason names
// each in the order the gate raised them, drained events by their t_ns (the
// result's p_change is the observation's), the observation's own alert last.
TEST(EventTime, EveryAlertOfADrainingStepIsNamed) {
  // Each reason shows bocpd_default's threshold 0.5, and a drained alert is prefixed with its
  // event's t_ns.
  const std::string drained30 = "alert from drained late event t_ns=30: scripted p_change 0.900000 >= threshold 0.500000";
  const std::string drained20 = "alert from drained late event t_ns=20: scripted p_change 0.700000 >= threshold 0.500000";
  const std::string own = "scripted p_change 0.800000 >= threshold 0.500000";
  struct Case {
    const char* name;
    LateDataPolicy policy;
    std::vector<PendingEvent> pending;
    double x;
    std::optional<std::string> reason;
    std::vector<double> applied;
  };
  // In "a disarmed gate", 0.9 alerts and disarms the gate, so 0.7 and 0.8 reach the threshold but
  // raise nothing; in "the order raised", timestamp order applies 20 before 30, so drained20 comes
  // first.
  const std::vector<Case> cases = {
      {"no alert, no reason", reorder(1000, 8, OverflowPolicy::Error), {E(0.2, 30, 0), E(0.1, 10, 1)}, 0.3,
       std::nullopt, {0.1, 0.2, 0.3}},
      {"only the observation's own alert", buffer(1000, 8, OverflowPolicy::Error), {E(0.2, 30, 0)}, 0.8, own,
       {0.2, 0.8}},
      {"one drained alert, the last event drained", reorder(1000, 8, OverflowPolicy::Error),
       {E(0.9, 30, 0), E(0.1, 10, 1), E(0.2, 20, 2)}, 0.1, drained30, {0.1, 0.2, 0.9, 0.1}},
      {"one drained alert, then the observation's own", buffer(1000, 8, OverflowPolicy::Error),
       {E(0.9, 30, 0), E(0.1, 10, 1)}, 0.8, drained30 + "; " + own, {0.9, 0.1, 0.8}},
      {"two drained alerts", buffer(1000, 8, OverflowPolicy::Error), {E(0.9, 30, 0), E(0.1, 10, 1), E(0.7, 20, 2)},
       0.2, drained30 + "; " + drained20, {0.9, 0.1, 0.7, 0.2}},
      {"two drained alerts, then the observation's own", buffer(1000, 8, OverflowPolicy::Error),
       {E(0.9, 30, 0), E(0.1, 10, 1), E(0.7, 20, 2), E(0.1, 25, 3)}, 0.8, drained30 + "; " + drained20 + "; " + own,
       {0.9, 0.1, 0.7, 0.1, 0.8}},
      {"in the order raised, not the order of arrival", reorder(1000, 8, OverflowPolicy::Error),
       {E(0.9, 30, 0), E(0.1, 25, 1), E(0.7, 20, 2)}, 0.1, drained20 + "; " + drained30, {0.7, 0.1, 0.9, 0.1}},
      {"a disarmed gate raises one alert for two high scores", buffer(1000, 8, OverflowPolicy::Error),
       {E(0.9, 30, 0), E(0.7, 20, 1)}, 0.8, drained30, {0.9, 0.7, 0.8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDetector d(c.policy, AlertPolicy::bocpd_default());
    // The first update sets the watermark to 100, and each pending value after it is behind and
    // gets buffered.
    ASSERT_TRUE(d.update(0.0, 100).ok());
    for (const PendingEvent& e : c.pending) {
      ASSERT_TRUE(d.update(e.x, e.t_ns).ok());
    }
    // 100 is on time, so this update drains the buffer and then applies x.
    const Result<OnlineStepResult> r = d.update(c.x, 100);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->alert, c.reason.has_value());
    EXPECT_EQ(r->alert_reason, c.reason);
    // The step still describes the observation itself.
    EXPECT_EQ(r->t, c.pending.size() + 1);
    EXPECT_EQ(r->p_change, c.x);
    // applied[0] is the warm-up 0.0.
    EXPECT_EQ(std::vector<double>(d.applied.begin() + 1, d.applied.end()), c.applied);
    ASSERT_FALSE(d.sources.empty());
    EXPECT_EQ(d.sources.back(), ApplySource::Incoming);
    // Every entry between the warm-up and the last is a drained event.
    for (std::size_t i = 1; i + 1 < d.sources.size(); ++i) EXPECT_EQ(d.sources[i], ApplySource::Drained);
  }
}

TEST(EventTime, AlertAfterADrainedAlertIsNotSuppressed) {
  // Drained 0.9 alerts at index 3; the observation 0.1 re-arms the gate and
  // carries that alert; the next high score alerts again on its own.
  ScriptedDetector d(reorder(1000, 8, OverflowPolicy::Error), AlertPolicy::bocpd_default());
  ASSERT_TRUE(d.update(0.0, 100).ok());
  // 0.9 at 30, 0.1 at 10 and 0.2 at 20 are buffered, and the update at 100 drains them as 10, 20,
  // 30.
  ASSERT_TRUE(d.update(0.9, 30).ok());
  ASSERT_TRUE(d.update(0.1, 10).ok());
  ASSERT_TRUE(d.update(0.2, 20).ok());
  const auto carried = d.update(0.1, 100);
  ASSERT_TRUE(carried.ok());
  EXPECT_TRUE(carried->alert);
  // Steps 0..3 are 0.0, 0.1, 0.2 and 0.9; the gate records the drained event's index 3, not the
  // carrying step's 4.
  EXPECT_EQ(d.state.alert_gate.last_alert_t, std::optional<std::uint64_t>(3));
  const auto next = d.update(0.95, 101);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->alert);
  EXPECT_EQ(next->t, 5u);
  // The new alert reports its own step 5, with no drained prefix.
  EXPECT_EQ(next->alert_reason, std::optional<std::string>("scripted p_change 0.950000 >= threshold 0.500000"));
}

TEST(EventTime, UnavailableSummaryFailsAfterTheBufferChanged) {
  ScriptedDetector d(buffer(1000, 4, OverflowPolicy::DropNewest), AlertPolicy::bocpd_default());
  ASSERT_TRUE(d.update(0.1, 1000).ok());
  // Set after the first update, so only the buffering answer fails.
  d.fail_summary = true;
  const auto r = d.update(0.2, 990);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "numerical issue: scripted summary unavailable");
  // The failed answer keeps what buffering already did: the event, its counters and the advanced
  // arrival number.
  EXPECT_EQ(d.state.pending_events, (std::vector<PendingEvent>{E(0.2, 990, 0)}));
  EXPECT_EQ(d.state.late_data, C(1, 1));
  EXPECT_EQ(d.state.next_arrival_seq, 1u);
}

TEST(EventTime, PendingObservationsMustBeFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An empty buffer passes; -0.0 and 1e308 are finite, while one NaN or -inf anywhere fails the
  // check.
  EXPECT_TRUE(event_time::pending_all_finite({}));
  EXPECT_TRUE(event_time::pending_all_finite(std::vector<PendingEvent>{E(-0.0, 1, 0), E(1e308, 2, 1)}));
  EXPECT_FALSE(event_time::pending_all_finite(std::vector<PendingEvent>{E(0.0, 1, 0), E(nan, 2, 1)}));
  EXPECT_FALSE(event_time::pending_all_finite(std::vector<PendingEvent>{E(-inf, 1, 0)}));
}

TEST(EventTime, PolicyValidation) {
  struct Case {
    LateDataPolicy policy;
    std::string error;
  };
  // Reject ignores its delay and capacity, so -1 and 0 pass; buffering policies need both above
  // zero, and the delay is checked first, so kI64Min with capacity 0 reports the delay.
  const std::vector<Case> cases = {
      {LateDataPolicy::reject(), ""},
      {LateDataPolicy{LateDataPolicy::Kind::Reject, -1, 0, OverflowPolicy::Error}, ""},
      {buffer(1, 1, OverflowPolicy::DropOldest), ""},
      {reorder(kI64Max, 1, OverflowPolicy::DropNewest), ""},
      {reorder(0, 4, OverflowPolicy::Error), "invalid input: ReorderByTimestamp.max_delay_ns must be > 0; got 0"},
      {buffer(-5, 4, OverflowPolicy::Error), "invalid input: BufferWithinWindow.max_delay_ns must be > 0; got -5"},
      {buffer(kI64Min, 0, OverflowPolicy::Error),
       "invalid input: BufferWithinWindow.max_delay_ns must be > 0; got -9223372036854775808"},
      {reorder(100, 0, OverflowPolicy::Error), "invalid input: ReorderByTimestamp.max_buffer_items must be > 0; got 0"},
      {buffer(100, 0, OverflowPolicy::DropOldest),
       "invalid input: BufferWithinWindow.max_buffer_items must be > 0; got 0"},
  };
  for (const Case& c : cases) {
    const Status s = c.policy.validate();
    EXPECT_EQ(s.ok() ? std::string() : s.error().display(), c.error) << c.policy.variant_name();
  }
}

TEST(EventTimeJson, WrittenCompactlyInFieldOrder) {
  // Compact, with no spaces and fields in declaration order; the u64 maximum is written in full.
  EXPECT_EQ(json::write_text(C()),
            R"({"late_events":0,"buffered_events":0,"reordered_events":0,"dropped_oldest":0,"dropped_newest":0,)"
            R"("overflow_errors":0})");
  EXPECT_EQ(json::write_text(C(1, 2, 3, 4, 5, kU64Max)),
            R"({"late_events":1,"buffered_events":2,"reordered_events":3,"dropped_oldest":4,"dropped_newest":5,)"
            R"("overflow_errors":18446744073709551615})");
  // Doubles always keep a fraction or an exponent, 0.0 and -0.0 included, and the sign of zero is
  // kept.
  EXPECT_EQ(json::write_text(E(0.0, 0, 0)), R"({"x":0.0,"t_ns":0,"arrival_seq":0})");
  EXPECT_EQ(json::write_text(E(-0.0, kI64Min, kU64Max)),
            R"({"x":-0.0,"t_ns":-9223372036854775808,"arrival_seq":18446744073709551615})");
  EXPECT_EQ(json::write_text(E(1.5e-6, -3, 2)), R"({"x":1.5e-6,"t_ns":-3,"arrival_seq":2})");
  // 1e16, kI64Max and 0.1 must come back exactly through text.
  for (const PendingEvent& e : {E(1e16, kI64Max, 7), E(-2.5, -1, 0), E(0.1, 1, 1)}) {
    const auto back = json::read_text<PendingEvent>(json::write_text(e));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, e);
  }
  const auto counters = json::read_text<LateDataCounters>(json::write_text(C(1, 2, 3, 4, 5, kU64Max)));
  ASSERT_TRUE(counters.ok());
  EXPECT_EQ(*counters, C(1, 2, 3, 4, 5, kU64Max));
}

TEST(EventTimeJson, CountersReader) {
  // Objects are read in any order with unknown fields skipped, or as a positional array of six. A
  // missing field is named by the first one absent in field order, at the object's end. Repeats,
  // fractions (even 6.0), negatives and arrays of the wrong length fail; the long array fails as
  // trailing characters after six.
  check_reads<LateDataCounters>({
      {"all six zero",
       R"({"late_events":0,"buffered_events":0,"reordered_events":0,"dropped_oldest":0,"dropped_newest":0,"overflow_errors":0})",
       C(), ""},
      {"any order, unknown skipped",
       R"({"overflow_errors":6,"x":null,"dropped_newest":5,"dropped_oldest":4,"reordered_events":3,"buffered_events":2,"late_events":1})",
       C(1, 2, 3, 4, 5, 6), ""},
      {"positional", "[1,2,3,4,5,6]", C(1, 2, 3, 4, 5, 6), ""},
      {"missing overflow_errors",
       R"({"late_events":0,"buffered_events":0,"reordered_events":0,"dropped_oldest":0,"dropped_newest":0})",
       std::nullopt, "missing field `overflow_errors` at line 1 column 96"},
      {"first missing in field order", R"({"overflow_errors":0,"dropped_oldest":0})", std::nullopt,
       "missing field `late_events` at line 1 column 40"},
      {"repeated", R"({"late_events":0,"late_events":1})", std::nullopt,
       "duplicate field `late_events` at line 1 column 30"},
      {"fraction", "[1,2,3,4,5,6.0]", std::nullopt, "invalid type: floating point `6.0`, expected u64 at line 1 column 14"},
      {"negative", "[1,2,3,4,-5,6]", std::nullopt, "invalid value: integer `-5`, expected u64 at line 1 column 11"},
      {"short array", "[1,2,3,4,5]", std::nullopt,
       "invalid length 5, expected struct LateDataCounters with 6 elements at line 1 column 11"},
      {"long array", "[1,2,3,4,5,6,7]", std::nullopt, "trailing characters at line 1 column 14"},
      {"string", R"("x")", std::nullopt, "invalid type: string \"x\", expected struct LateDataCounters at line 1 column 3"},
  });
}

TEST(EventTimeJson, PendingEventReader) {
  // An integer is accepted for the double x and null is not, and a timestamp one past the i64
  // maximum fails with its value; the other rules match the counters reader.
  check_reads<PendingEvent>({
      {"object", R"({"x":1.5,"t_ns":-7,"arrival_seq":3})", E(1.5, -7, 3), ""},
      {"integer observation, other order", R"({"arrival_seq":0,"t_ns":9223372036854775807,"x":2,"note":[]})",
       E(2.0, kI64Max, 0), ""},
      {"positional", "[0.25,-1,4]", E(0.25, -1, 4), ""},
      {"missing t_ns", R"({"x":1.5,"arrival_seq":3})", std::nullopt, "missing field `t_ns` at line 1 column 25"},
      {"x reported first", R"({"arrival_seq":3})", std::nullopt, "missing field `x` at line 1 column 17"},
      {"repeated", R"({"x":1.5,"x":1.5})", std::nullopt, "duplicate field `x` at line 1 column 12"},
      {"null observation", "[null,1,2]", std::nullopt, "invalid type: null, expected f64 at line 1 column 5"},
      {"timestamp beyond i64", "[1.0,9223372036854775808,2]", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {"short array", "[1.0,2]", std::nullopt,
       "invalid length 2, expected struct PendingEvent with 3 elements at line 1 column 7"},
      {"long array", "[1.0,2,3,4]", std::nullopt, "trailing characters at line 1 column 10"},
      {"boolean", "true", std::nullopt, "invalid type: boolean `true`, expected struct PendingEvent at line 1 column 4"},
  });
}

}  // namespace
}  // namespace lunor
