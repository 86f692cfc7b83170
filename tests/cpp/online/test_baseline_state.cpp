/*
 * Checks the rules that CusumState::validate and PageHinkleyState::validate enforce, and the order
 * in which they are checked. It also checks the values that fresh() produces and the JSON form of
 * both states. Validation tests are tables of edit functions, each applied to a new copy of a
 * consistent live state. Every case therefore differs from a valid state only by its edit, and
 * cases with several faults show which message wins. The JSON tests write the live states, compare
 * the exact text, read them back and compare for equality. They then cover extreme numbers,
 * omitted fields, the positional array form, and the reader's error messages and positions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "online/baseline.hpp"

namespace lunor {
namespace {

// Non-finite values, used to break the finiteness rules and to show how the JSON writer handles
// them.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A consistent state after four observations, with one buffered late event.
CusumState live_cusum() {
  // The policy fields are threshold, hysteresis, cooldown_steps and min_run_length, in that order,
  // as the JSON below names them.
  CusumState s = CusumState::fresh(AlertPolicy{0.9, 0.1, 2, 3});
  s.t = 4;
  s.watermark_ns = 1000;
  s.late_data.late_events = 1;
  s.late_data.buffered_events = 1;
  s.score = 1.5;
  s.steps_since_alert = 2;
  // The pending event at 900 lies below the watermark, and the late and buffered counters count it
  // once. last_alert_t of 1 stays below t of 4, which keeps the state valid.
  s.pending_events = {PendingEvent{2.5, 900, 0}};
  s.next_arrival_seq = 1;
  s.alert_gate.armed = false;
  s.alert_gate.last_alert_t = 1;
  return s;
}

// A consistent Page-Hinkley state: n equals t and cumulative_min lies below cumulative_sum. The
// negative watermark and the empty buffer are both valid.
PageHinkleyState live_page_hinkley() {
  PageHinkleyState s = PageHinkleyState::fresh(AlertPolicy{0.9, 0.1, 2, 3}, 0.0);
  s.t = 4;
  s.n = 4;
  s.watermark_ns = -5;
  s.running_mean = 2.25;
  s.cumulative_sum = 0.5;
  s.cumulative_min = -0.25;
  s.steps_since_alert = 4;
  return s;
}

// Returns the message without the kind prefix that display() adds, or "ok", which keeps the
// expected strings short.
std::string validation_message(const Status& st) { return st.ok() ? std::string("ok") : st.error().message(); }

struct CusumValidationCase {
  const char* name;
  // The table's captureless lambdas convert to this plain function pointer.
  void (*edit)(CusumState&);
  std::string expected;  // "ok" or the message
};

TEST(CusumStateValidation, RulesInOrder) {
  // Cases follow the order in which validate checks its rules: score, then steps_since_alert
  // against t, then the alert gate, then the pending buffer. A score of -0.0 passes because it
  // compares equal to zero, while -1e-300 is refused.
  const std::vector<CusumValidationCase> cases = {
      {"live state", [](CusumState&) {}, "ok"},
      {"negative zero score", [](CusumState& s) { s.score = -0.0; }, "ok"},
      {"zero score", [](CusumState& s) { s.score = 0.0; }, "ok"},
      {"tiny negative score", [](CusumState& s) { s.score = -1e-300; },
       "CUSUM state.score must be finite and >= 0; got " + text::display(-1e-300)},
      {"NaN score", [](CusumState& s) { s.score = kNaN; }, "CUSUM state.score must be finite and >= 0; got NaN"},
      {"infinite score", [](CusumState& s) { s.score = kInf; }, "CUSUM state.score must be finite and >= 0; got inf"},
      {"score before steps",
       [](CusumState& s) {
         // Both fields are wrong here and the score message wins, so the score is checked first.
         s.score = -1.0;
         s.steps_since_alert = 99;
       },
       "CUSUM state.score must be finite and >= 0; got -1"},
      {"steps equal to t", [](CusumState& s) { s.steps_since_alert = 4; }, "ok"},
      {"steps beyond t", [](CusumState& s) { s.steps_since_alert = 5; },
       "CUSUM state.steps_since_alert=5 cannot exceed t=4"},
      {"last alert at t", [](CusumState& s) { s.alert_gate.last_alert_t = 4; }, "alert gate last_alert_t=4 must be < t=4"},
      {"bad gate policy", [](CusumState& s) { s.alert_gate.policy.hysteresis = 0.95; },
       "alert policy hysteresis must be finite and in [0, threshold]; got 0.95 with threshold 0.9"},
      {"gate before pending",
       [](CusumState& s) {
         // The gate error is reported even though the buffer also lacks a watermark, so the gate
         // rules come before the pending rules.
         s.alert_gate.last_alert_t = 9;
         s.watermark_ns.reset();
       },
       "alert gate last_alert_t=9 must be < t=4"},
      {"pending without watermark", [](CusumState& s) { s.watermark_ns.reset(); },
       "CUSUM pending_events requires watermark_ns"},
      {"no pending, no watermark",
       [](CusumState& s) {
         // A missing watermark is allowed once the buffer is empty.
         s.watermark_ns.reset();
         s.pending_events.clear();
       },
       "ok"},
      {"pending NaN", [](CusumState& s) { s.pending_events.push_back(PendingEvent{kNaN, 950, 1}); },
       "CUSUM pending event contains non-finite observation"},
      {"pending infinity", [](CusumState& s) { s.pending_events[0].x = -kInf; },
       "CUSUM pending event contains non-finite observation"},
      // Counters, arrival numbers and event times are not checked.
      {"unchecked fields",
       [](CusumState& s) {
         s.late_data.overflow_errors = 77;
         s.next_arrival_seq = 0;
         s.pending_events[0].t_ns = 5000;
       },
       "ok"},
  };
  // Each case starts again from live_cusum, so edits never carry over between cases.
  for (const auto& c : cases) {
    CusumState s = live_cusum();
    c.edit(s);
    EXPECT_EQ(validation_message(s.validate()), c.expected) << c.name;
    // Every refusal is reported with the InvalidInput kind.
    if (c.expected != "ok") {
      EXPECT_EQ(s.validate().error().kind(), ErrorKind::InvalidInput) << c.name;
    }
  }
}

struct PageHinkleyValidationCase {
  const char* name;
  void (*edit)(PageHinkleyState&);
  std::string expected;
};

TEST(PageHinkleyStateValidation, RulesInOrder) {
  // The Page-Hinkley order is: n against t, then the three finiteness checks, cumulative_min
  // against cumulative_sum, steps, the gate, and last the pending rules. cumulative_min may equal
  // cumulative_sum or be positive, as long as it does not exceed the sum. The last case shows that
  // every pending event is checked for finiteness, not only the first.
  const std::vector<PageHinkleyValidationCase> cases = {
      {"live state", [](PageHinkleyState&) {}, "ok"},
      {"n ahead of t, everything else wrong too",
       [](PageHinkleyState& s) {
         // Every other field is broken too, yet only the n rule is reported, so it is checked
         // first.
         s.n = 5;
         s.running_mean = kNaN;
         s.cumulative_sum = kInf;
         s.cumulative_min = kNaN;
         s.steps_since_alert = 50;
         s.watermark_ns.reset();
         s.pending_events = {PendingEvent{kNaN, 0, 0}};
       },
       "Page-Hinkley state.n=5 must equal t=4 for incremental updates"},
      {"n behind t", [](PageHinkleyState& s) { s.n = 3; }, "Page-Hinkley state.n=3 must equal t=4 for incremental updates"},
      {"running mean NaN", [](PageHinkleyState& s) { s.running_mean = kNaN; },
       "Page-Hinkley state.running_mean must be finite"},
      {"cumulative sum infinite", [](PageHinkleyState& s) { s.cumulative_sum = kInf; },
       "Page-Hinkley state.cumulative_sum must be finite"},
      {"cumulative min infinite", [](PageHinkleyState& s) { s.cumulative_min = -kInf; },
       "Page-Hinkley state.cumulative_min must be finite"},
      {"min equal to sum", [](PageHinkleyState& s) { s.cumulative_min = 0.5; }, "ok"},
      {"min above sum", [](PageHinkleyState& s) { s.cumulative_min = 0.75; },
       "Page-Hinkley state.cumulative_min=0.75 cannot exceed cumulative_sum=0.5"},
      {"positive min below sum", [](PageHinkleyState& s) { s.cumulative_min = 0.25; }, "ok"},
      {"steps beyond t", [](PageHinkleyState& s) { s.steps_since_alert = 5; },
       "Page-Hinkley state.steps_since_alert=5 cannot exceed t=4"},
      {"last alert beyond t", [](PageHinkleyState& s) { s.alert_gate.last_alert_t = 7; },
       "alert gate last_alert_t=7 must be < t=4"},
      {"gate threshold NaN", [](PageHinkleyState& s) { s.alert_gate.policy.threshold = kNaN; },
       "alert policy threshold must be finite and in [0,1]; got NaN"},
      {"pending without watermark",
       [](PageHinkleyState& s) {
         // An empty buffer without a watermark would pass, so a pending event is added to trigger
         // the rule.
         s.watermark_ns.reset();
         s.pending_events = {PendingEvent{1.0, 0, 0}};
       },
       "Page-Hinkley pending_events requires watermark_ns"},
      {"pending infinity", [](PageHinkleyState& s) { s.pending_events = {PendingEvent{1.0, 0, 0}, {kInf, 1, 1}}; },
       "Page-Hinkley pending event contains non-finite observation"},
  };
  for (const auto& c : cases) {
    PageHinkleyState s = live_page_hinkley();
    c.edit(s);
    EXPECT_EQ(validation_message(s.validate()), c.expected) << c.name;
  }
}

TEST(BaselineStateFresh, StartsEmptyUnderTheGivenPolicy) {
  const AlertPolicy policy{0.7, 0.1, 5, 3};
  const CusumState c = CusumState::fresh(policy);
  EXPECT_EQ(c.t, 0u);
  EXPECT_FALSE(c.watermark_ns.has_value());
  EXPECT_EQ(c.late_data, LateDataCounters{});
  EXPECT_EQ(c.score, 0.0);
  EXPECT_TRUE(c.pending_events.empty());
  EXPECT_EQ(c.next_arrival_seq, 0u);
  EXPECT_EQ(c.alert_gate.policy, policy);
  EXPECT_TRUE(c.alert_gate.armed);
  EXPECT_FALSE(c.alert_gate.last_alert_t.has_value());
  EXPECT_TRUE(c.validate().ok());

  // The second argument to fresh becomes the starting running_mean, while n and both sums start at
  // zero.
  const PageHinkleyState p = PageHinkleyState::fresh(policy, -2.5);
  EXPECT_EQ(p.n, 0u);
  EXPECT_EQ(p.running_mean, -2.5);
  EXPECT_EQ(p.cumulative_sum, 0.0);
  EXPECT_EQ(p.cumulative_min, 0.0);
  EXPECT_EQ(p.alert_gate.policy, policy);
  EXPECT_TRUE(p.validate().ok());
}

// ---------------------------------------------------------------------------
// JSON

constexpr const char* kLiveCusumJson =
    R"({"t":4,"watermark_ns":1000,"late_data":{"late_events":1,"buffered_events":1,"reordered_events":0,)"
    R"("dropped_oldest":0,"dropped_newest":0,"overflow_errors":0},"score":1.5,"steps_since_alert":2,)"
    R"("pending_events":[{"x":2.5,"t_ns":900,"arrival_seq":0}],"next_arrival_seq":1,)"
    R"("alert_gate":{"policy":{"threshold":0.9,"hysteresis":0.1,"cooldown_steps":2,"min_run_length":3},)"
    R"("armed":false,"last_alert_t":1}})";

// Page-Hinkley adds n, running_mean, cumulative_sum and cumulative_min after late_data, for 11
// fields. An absent last_alert_t is written as null.
constexpr const char* kLivePageHinkleyJson =
    R"({"t":4,"watermark_ns":-5,"late_data":{"late_events":0,"buffered_events":0,"reordered_events":0,)"
    R"("dropped_oldest":0,"dropped_newest":0,"overflow_errors":0},"n":4,"running_mean":2.25,)"
    R"("cumulative_sum":0.5,"cumulative_min":-0.25,"steps_since_alert":4,"pending_events":[],)"
    R"("next_arrival_seq":0,"alert_gate":{"policy":{"threshold":0.9,"hysteresis":0.1,"cooldown_steps":2,)"
    R"("min_run_length":3},"armed":true,"last_alert_t":null}})";

// The written text must match byte for byte, which fixes the CUSUM field order: t, watermark_ns,
// late_data, score, steps_since_alert, pending_events, next_arrival_seq, alert_gate. Reading the
// text back must give an equal state.
TEST(BaselineStateJson, WritesEveryFieldInOrderAndReadsBack) {
  EXPECT_EQ(json::write_text(live_cusum()), kLiveCusumJson);
  auto c = json::read_text<CusumState>(kLiveCusumJson);
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(*c, live_cusum());

  EXPECT_EQ(json::write_text(live_page_hinkley()), kLivePageHinkleyJson);
  auto p = json::read_text<PageHinkleyState>(kLivePageHinkleyJson);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(*p, live_page_hinkley());
}

TEST(BaselineStateJson, ExtremeValuesSurviveTheRoundTrip) {
  CusumState s = live_cusum();
  // The largest u64 and the smallest i64 must be written as exact integers, and the same u64
  // maximum is also used as the event's arrival_seq.
  s.t = std::numeric_limits<std::uint64_t>::max();
  s.steps_since_alert = s.t;
  s.watermark_ns = std::numeric_limits<std::int64_t>::min();
  s.score = 1e300;
  s.pending_events = {PendingEvent{-0.0, std::numeric_limits<std::int64_t>::max(), s.t}};
  const std::string text = json::write_text(s);
  EXPECT_NE(text.find(R"("t":18446744073709551615,"watermark_ns":-9223372036854775808,)"), std::string::npos);
  EXPECT_NE(text.find(R"("score":1e+300,)"), std::string::npos);
  EXPECT_NE(text.find(R"({"x":-0.0,)"), std::string::npos);
  auto back = json::read_text<CusumState>(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, s);
  // -0.0 compares equal to 0.0, so the equality check above cannot see the sign; signbit confirms
  // that the sign survived.
  EXPECT_TRUE(std::signbit(back->pending_events[0].x));
}

TEST(BaselineStateJson, MissingOptionalFieldsTakeTheirDefaults) {
  // Unknown keys such as comment are skipped whatever their value. Only t, score and
  // steps_since_alert are required here.
  auto c = json::read_text<CusumState>(R"({"t": 3, "score": 1.5, "steps_since_alert": 3, "comment": [1, {"a": null}]})");
  ASSERT_TRUE(c.ok()) << c.error().display();
  // A default-constructed state supplies the expected value of every omitted field.
  CusumState expected;
  expected.t = 3;
  expected.score = 1.5;
  expected.steps_since_alert = 3;
  EXPECT_EQ(*c, expected);
  // The default-constructed gate has policy {1.0, 0.0, 0, 0} and is armed.
  EXPECT_EQ(c->alert_gate.policy, (AlertPolicy{1.0, 0.0, 0, 0}));
  EXPECT_TRUE(c->alert_gate.armed);
  EXPECT_TRUE(c->validate().ok());

  // The positional form of the same state: the counters given, the rest defaulted.
  auto a = json::read_text<CusumState>(
      R"([3, null, {"late_events":0,"buffered_events":0,"reordered_events":0,"dropped_oldest":0,)"
      R"("dropped_newest":0,"overflow_errors":0}, 1.5, 3])");
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(*a, expected);

  // Keys may come in any order, and integers such as -1 and 0 are accepted where an f64 is
  // expected.
  auto p = json::read_text<PageHinkleyState>(
      R"({"cumulative_min": -1, "t": 2, "n": 2, "running_mean": 0.5, "cumulative_sum": 0, "steps_since_alert": 1})");
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p->cumulative_min, -1.0);
  EXPECT_EQ(p->cumulative_sum, 0.0);
  // An omitted gate here equals AlertGateState::fresh of the baseline default policy.
  EXPECT_EQ(p->alert_gate, AlertGateState::fresh(AlertPolicy::baseline_default()));
  EXPECT_FALSE(p->watermark_ns.has_value());
  EXPECT_TRUE(p->validate().ok());
}

TEST(BaselineStateJson, NonFiniteValuesAreWrittenAsNullAndRefusedOnReading) {
  CusumState s = live_cusum();
  // An infinite score is written as null, and the reader refuses null for an f64, so this state
  // cannot be read back.
  s.score = kInf;
  const std::string text = json::write_text(s);
  EXPECT_NE(text.find(R"("score":null,)"), std::string::npos);
  auto back = json::read_text<CusumState>(text);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message(), "invalid type: null, expected f64");
}

struct ReadErrorCase {
  const char* text;
  std::string message;  // without the position
};

template <class State>
void expect_read_errors(const std::vector<ReadErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = json::read_text<State>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_TRUE(r.error().has_position()) << c.text;
    EXPECT_NE(r.error().display().find(" at line 1 column "), std::string::npos) << c.text;
  }
}

TEST(BaselineStateJson, CusumReaderErrors) {
  // The required fields are t, score and steps_since_alert. Keys are case-sensitive, so T is
  // skipped as unknown and t counts as missing. Duplicate keys, negative or fractional integers,
  // and null or string numbers are refused. Nested structs keep their own required fields. Arrays
  // too short to reach steps_since_alert fail with an invalid length naming the 8-element struct.
  // Anything after the top-level value counts as trailing characters.
  expect_read_errors<CusumState>({
      {R"({"t": 3, "steps_since_alert": 3})", "missing field `score`"},
      {R"({"score": 1.5})", "missing field `t`"},
      {R"({"t": 3, "score": 1.5})", "missing field `steps_since_alert`"},
      {R"({"t": 3, "t": 3, "score": 1.5, "steps_since_alert": 3})", "duplicate field `t`"},
      {R"({"t": -1, "score": 1.5, "steps_since_alert": 0})", "invalid value: integer `-1`, expected u64"},
      {R"({"t": 2.5, "score": 1.5, "steps_since_alert": 0})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"t": 3, "score": null, "steps_since_alert": 0})", "invalid type: null, expected f64"},
      {R"({"t": 3, "score": "1.5", "steps_since_alert": 0})", R"(invalid type: string "1.5", expected f64)"},
      {R"({"t": 3, "watermark_ns": 1.0, "score": 1, "steps_since_alert": 0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"T": 3, "score": 1.5, "steps_since_alert": 3})", "missing field `t`"},
      {R"({"t": 3, "score": 1.5, "steps_since_alert": 3, "pending_events": [{"x": 1, "t_ns": 2}]})",
       "missing field `arrival_seq`"},
      {R"({"t": 3, "score": 1.5, "steps_since_alert": 3, "alert_gate": {"armed": true}})", "missing field `policy`"},
      {R"({"t": 3, "score": 1.5, "steps_since_alert": 3, "late_data": [0, 0]})",
       "invalid length 2, expected struct LateDataCounters with 6 elements"},
      {"[]", "invalid length 0, expected struct CusumState with 8 elements"},
      {"[3]", "invalid length 1, expected struct CusumState with 8 elements"},
      {"[3, null]", "invalid length 3, expected struct CusumState with 8 elements"},
      {"[3, null, [0,0,0,0,0,0]]", "invalid length 3, expected struct CusumState with 8 elements"},
      {"[3, null, [0,0,0,0,0,0], 1.5]", "invalid length 4, expected struct CusumState with 8 elements"},
      {"5", "invalid type: integer `5`, expected struct CusumState"},
      {"null", "invalid type: null, expected struct CusumState"},
      {R"({"t": 3, "score": 1.5, "steps_since_alert": 3} x)", "trailing characters"},
  });
}

TEST(BaselineStateJson, PageHinkleyReaderErrors) {
  // For Page-Hinkley, t, n, running_mean, cumulative_sum, cumulative_min and steps_since_alert are
  // required. Every array too short to reach the last of them fails with an invalid length naming
  // the 11-element struct.
  expect_read_errors<PageHinkleyState>({
      {R"({"t": 1, "running_mean": 0, "cumulative_sum": 0, "cumulative_min": 0, "steps_since_alert": 0})",
       "missing field `n`"},
      {R"({"t": 1, "n": 1, "cumulative_sum": 0, "cumulative_min": 0, "steps_since_alert": 0})",
       "missing field `running_mean`"},
      {R"({"t": 1, "n": 1, "running_mean": 0, "cumulative_min": 0, "steps_since_alert": 0})",
       "missing field `cumulative_sum`"},
      {R"({"t": 1, "n": 1, "running_mean": 0, "cumulative_sum": 0, "steps_since_alert": 0})",
       "missing field `cumulative_min`"},
      {R"({"t": 1, "n": 1, "running_mean": 0, "cumulative_sum": 0, "cumulative_min": 0})",
       "missing field `steps_since_alert`"},
      {R"({"t": 1, "n": 1, "n": 1, "running_mean": 0, "cumulative_sum": 0, "cumulative_min": 0})",
       "duplicate field `n`"},
      {"[1, null]", "invalid length 3, expected struct PageHinkleyState with 11 elements"},
      {"[1, null, [0,0,0,0,0,0], 1]", "invalid length 4, expected struct PageHinkleyState with 11 elements"},
      {"[1, null, [0,0,0,0,0,0], 1, 0.5, 0]", "invalid length 6, expected struct PageHinkleyState with 11 elements"},
      {"[1, null, [0,0,0,0,0,0], 1, 0.5, 0, 0]",
       "invalid length 7, expected struct PageHinkleyState with 11 elements"},
      {"true", "invalid type: boolean `true`, expected struct PageHinkleyState"},
  });
  // Eight elements reach every required field; the rest take their defaults.
  auto p = json::read_text<PageHinkleyState>("[1, null, [0,0,0,0,0,0], 1, 0.5, 0, -0.5, 1]");
  ASSERT_TRUE(p.ok()) << p.error().display();
  // The omitted gate takes the fresh baseline-default value, and the state that was read passes
  // validation.
  EXPECT_EQ(p->alert_gate, AlertGateState::fresh(AlertPolicy::baseline_default()));
  EXPECT_TRUE(p->validate().ok());
}

}  // namespace
}  // namespace lunor
