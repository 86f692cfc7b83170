/*
 * Tests the alert gate that turns change probabilities into alerts: table-driven decisions over
 * score sequences, the validation order and error texts of policy and gate, the formatted alert
 * reason, and the JSON form of AlertPolicy and AlertGateState. Each decision case builds a gate
 * from a policy, an armed flag and a last alert index. It then feeds scores at consecutive indices
 * and checks, after every score, the decision, last_alert_t and that an alert leaves the gate
 * disarmed. The JSON tests pin the compact written text, exact round trips, and the reader's
 * accepted shapes and error texts with their line and column.
 */
#include "online/alert_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "online/read_cases.hpp"

namespace lunor {
namespace {

using testing::check_reads;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The argument order follows the written field order: threshold, hysteresis, cooldown_steps,
// min_run_length. Any argument not given is zero.
AlertPolicy policy(double threshold, double hysteresis = 0.0, std::uint64_t cooldown = 0, std::uint64_t min_run = 0) {
  return AlertPolicy{threshold, hysteresis, cooldown, min_run};
}

// first_t, last_alert_t and armed describe a gate as if loaded mid-stream; the defaults give a
// fresh gate at index 0.
struct GateCase {
  const char* name;
  AlertPolicy policy;
  std::vector<double> scores;  // decided at indices first_t, first_t + 1, ...
  std::vector<bool> alerts;
  std::uint64_t first_t = 0;
  std::optional<std::uint64_t> last_alert_t = std::nullopt;
  bool armed = true;
};

TEST(AlertGate, DecisionsOverScoreSequences) {
  // Traces: with cooldown 3, index 0 fires and 0.1 at index 1 re-arms. Then 0.9 at index 2 is two
  // steps after the last alert and is held back, while 0.9 at index 4 is four steps after and
  // fires. With min_run_length 5 the first alert comes at index 4, the fifth step. A loaded last
  // alert at 10 with first_t 3 counts as distance 0, which cooldown 1 blocks and cooldown 0
  // allows. At index kU64Max the step count stays at kU64Max and still meets a run length of
  // kU64Max.
  const std::vector<GateCase> cases = {
      {"threshold zero fires once and never re-arms", policy(0.0), {0.0, 0.5, 0.0, 1.0}, {true, false, false, false}},
      {"threshold one fires only at exactly one", policy(1.0), {0.999999, 1.0, 0.5, 1.0}, {false, true, false, true}},
      {"disarmed until below threshold minus hysteresis", policy(0.5, 0.2), {0.6, 0.55, 0.35, 0.6},
       {true, false, false, false}},
      {"a score below the band re-arms", policy(0.5, 0.2), {0.6, 0.55, 0.29, 0.6}, {true, false, false, true}},
      // 0.5 - 0.2 is the double 0.3: re-arming needs a score strictly below it.
      {"a score on the band edge does not re-arm", policy(0.5, 0.2), {0.6, 0.3, 0.6}, {true, false, false}},
      {"with no hysteresis any lower score re-arms", policy(0.5), {0.6, 0.4999, 0.5}, {true, false, true}},
      {"staying above the threshold never fires twice", policy(0.5), {0.9, 0.9, 0.9, 0.9}, {true, false, false, false}},
      {"cooldown suppresses armed alerts", policy(0.5, 0.0, 3), {0.9, 0.1, 0.9, 0.1, 0.9, 0.1, 0.9},
       {true, false, false, false, true, false, false}},
      {"cooldown one allows the next index", policy(0.5, 0.0, 1), {0.9, 0.1, 0.9}, {true, false, true}},
      {"no alert before the minimum run length", policy(0.5, 0.0, 0, 5), {0.9, 0.9, 0.9, 0.9, 0.9},
       {false, false, false, false, true}},
      {"NaN neither fires nor re-arms", policy(0.5), {kNaN, 0.9, kNaN, 0.9}, {false, true, false, false}},
      {"a step before a loaded last alert counts as no distance", policy(0.5, 0.0, 1), {0.9}, {false}, 3, 10},
      {"a step before a loaded last alert fires without cooldown", policy(0.5), {0.9}, {true}, 3, 10},
      {"a disarmed gate re-arms and fires only later", policy(0.5), {0.9, 0.1, 0.9}, {false, false, true}, 0,
       std::nullopt, false},
      {"the step count saturates at the last index", policy(0.5, 0.0, 0, kU64Max), {0.9}, {true}, kU64Max},
  };
  // last mirrors the expected last_alert_t and moves only on an alert, so a held-back or re-arming
  // step must leave it where it was.
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.scores.size(), c.alerts.size());
    AlertGateState gate{c.policy, c.armed, c.last_alert_t};
    std::optional<std::uint64_t> last = c.last_alert_t;
    for (std::size_t i = 0; i < c.scores.size(); ++i) {
      const std::uint64_t t = c.first_t + i;
      EXPECT_EQ(gate.maybe_emit(t, c.scores[i]), c.alerts[i]) << "index " << t;
      if (c.alerts[i]) last = t;
      EXPECT_EQ(gate.last_alert_t, last) << "index " << t;
      if (c.alerts[i]) {
        EXPECT_FALSE(gate.armed) << "index " << t;
      }
    }
    // Decisions change only armed and last_alert_t; the policy stays as built.
    EXPECT_EQ(gate.policy, c.policy);
  }
}

// A fresh gate is armed with no last alert. The two defaults differ only in threshold: 0.5 for
// BOCPD and 1.0 for the baselines.
TEST(AlertGate, FreshGateIsArmedWithoutAlert) {
  const AlertGateState gate = AlertGateState::fresh(policy(0.7, 0.1, 5, 3));
  EXPECT_EQ(gate, (AlertGateState{policy(0.7, 0.1, 5, 3), true, std::nullopt}));
  EXPECT_EQ(AlertPolicy::bocpd_default(), policy(0.5));
  EXPECT_EQ(AlertPolicy::baseline_default(), policy(1.0));
}

struct ValidateCase {
  const char* name;
  AlertPolicy policy;
  std::optional<std::uint64_t> last_alert_t;
  std::uint64_t t;
  std::string error;  // empty when valid
};

// Checks run in this order: threshold, then hysteresis, then last_alert_t < t. They stop at the
// first failure, so a NaN threshold hides a NaN hysteresis, and a bad hysteresis hides
// last_alert_t == t. The value -0.0 compares equal to 0 and passes. The texts print 1.0 as 1 and
// -1e-7 as -0.0000001.
TEST(AlertGate, Validation) {
  const std::string th = "invalid input: alert policy threshold must be finite and in [0,1]; got ";
  const std::string hy = "invalid input: alert policy hysteresis must be finite and in [0, threshold]; got ";
  const std::vector<ValidateCase> cases = {
      {"bocpd default", policy(0.5), std::nullopt, 0, ""},
      {"bounds included", policy(1.0, 1.0), std::nullopt, 0, ""},
      {"zero threshold", policy(0.0, 0.0), std::nullopt, 0, ""},
      {"negative zero hysteresis", policy(0.5, -0.0), std::nullopt, 0, ""},
      {"threshold NaN", policy(kNaN), std::nullopt, 0, th + "NaN"},
      {"threshold above one", policy(1.5), std::nullopt, 0, th + "1.5"},
      {"threshold negative", policy(-0.1), std::nullopt, 0, th + "-0.1"},
      {"threshold infinite", policy(kInf), std::nullopt, 0, th + "inf"},
      {"threshold checked before hysteresis", policy(kNaN, kNaN), std::nullopt, 0, th + "NaN"},
      {"hysteresis above threshold", policy(0.3, 0.4), std::nullopt, 0, hy + "0.4 with threshold 0.3"},
      {"hysteresis negative", policy(0.5, -1e-7), std::nullopt, 0, hy + "-0.0000001 with threshold 0.5"},
      {"hysteresis NaN", policy(0.5, kNaN), std::nullopt, 0, hy + "NaN with threshold 0.5"},
      {"hysteresis infinite", policy(1.0, kInf), std::nullopt, 0, hy + "inf with threshold 1"},
      {"last alert before t", policy(0.5), 7, 8, ""},
      {"last alert at t", policy(0.5), 7, 7, "invalid input: alert gate last_alert_t=7 must be < t=7"},
      {"last alert after t", policy(0.5), kU64Max, 0,
       "invalid input: alert gate last_alert_t=18446744073709551615 must be < t=0"},
      {"policy checked before last alert", policy(0.3, 0.4), 7, 7, hy + "0.4 with threshold 0.3"},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AlertGateState gate{c.policy, true, c.last_alert_t};
    const Status gate_status = gate.validate(c.t);
    EXPECT_EQ(gate_status.ok() ? std::string() : gate_status.error().display(), c.error);
    // Without a last alert the gate's only checks are the policy's, so AlertPolicy::validate must
    // give the same text.
    if (!c.last_alert_t.has_value()) {
      const Status policy_status = c.policy.validate();
      EXPECT_EQ(policy_status.ok() ? std::string() : policy_status.error().display(), c.error);
    }
  }
}

// Both numbers are printed with six decimals, so 0.0000004 shows as 0.000000 and 0.9999996 as
// 1.000000.
TEST(AlertGate, AlertTexts) {
  struct Case {
    OnlineDetectorNames names;
    double p;
    double threshold;
    const char* text;
  };
  const std::vector<Case> cases = {
      {kBocpdNames, 0.7310585786, 0.5, "bocpd p_change 0.731059 >= threshold 0.500000"},
      {kCusumNames, 1.0, 1.0, "cusum p_change 1.000000 >= threshold 1.000000"},
      {kPageHinkleyNames, 0.0000004, 0.0, "page_hinkley p_change 0.000000 >= threshold 0.000000"},
      {kPageHinkleyNames, 0.9999996, 0.25, "page_hinkley p_change 1.000000 >= threshold 0.250000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alert_reason_text(c.names.alert_name, c.p, c.threshold), c.text);
  }
  EXPECT_EQ(kBocpdNames.label, "BOCPD");
  EXPECT_EQ(kCusumNames.label, "CUSUM");
  EXPECT_EQ(kPageHinkleyNames.label, "Page-Hinkley");
}

// Doubles keep a decimal part (0.0, 1.0) or use an exponent (1e-7), u64 counts are written in
// full, and an absent last alert is written as null. A NaN threshold is also written as null, and
// the reader below refuses null where an f64 is expected.
TEST(AlertJson, WrittenCompactlyInFieldOrder) {
  EXPECT_EQ(json::write_text(AlertPolicy::bocpd_default()),
            R"({"threshold":0.5,"hysteresis":0.0,"cooldown_steps":0,"min_run_length":0})");
  EXPECT_EQ(json::write_text(policy(1e-7, 0.0, kU64Max, 3)),
            R"({"threshold":1e-7,"hysteresis":0.0,"cooldown_steps":18446744073709551615,"min_run_length":3})");
  EXPECT_EQ(json::write_text(policy(kNaN)), R"({"threshold":null,"hysteresis":0.0,"cooldown_steps":0,"min_run_length":0})");
  EXPECT_EQ(json::write_text(AlertGateState::fresh(policy(1.0))),
            R"({"policy":{"threshold":1.0,"hysteresis":0.0,"cooldown_steps":0,"min_run_length":0},)"
            R"("armed":true,"last_alert_t":null})");
  EXPECT_EQ(json::write_text(AlertGateState{policy(0.5, 0.25), false, 7}),
            R"({"policy":{"threshold":0.5,"hysteresis":0.25,"cooldown_steps":0,"min_run_length":0},)"
            R"("armed":false,"last_alert_t":7})");
}

// The values exercise exact double round trips: a subnormal (5e-324), 0.1 + 0.2 (which is not the
// double 0.3), and kU64Max in every count. The policy is also round-tripped on its own.
TEST(AlertJson, RoundTrips) {
  const std::vector<AlertGateState> gates = {
      AlertGateState::fresh(AlertPolicy::bocpd_default()),
      AlertGateState{policy(0.7, 0.1, 5, 3), false, 0},
      AlertGateState{policy(1e-300, 5e-324, kU64Max, kU64Max), true, kU64Max},
      AlertGateState{policy(0.1 + 0.2, 0.1), false, 12},
  };
  for (const AlertGateState& gate : gates) {
    const auto back = json::read_text<AlertGateState>(json::write_text(gate));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, gate);
    const auto policy_back = json::read_text<AlertPolicy>(json::write_text(gate.policy));
    ASSERT_TRUE(policy_back.ok()) << policy_back.error().display();
    EXPECT_EQ(*policy_back, gate.policy);
  }
}

// An object may list its members in any order, and unknown members are skipped. An array takes the
// four fields by position. When several fields are missing, the first one in field order is named,
// so threshold comes before min_run_length.
TEST(AlertJson, PolicyReader) {
  const AlertPolicy def = AlertPolicy::bocpd_default();
  // Errors carry the position where the reader stopped. For the missing hysteresis, column 55 is
  // the closing brace, since absence is known only after the whole object. A repeated threshold is
  // reported at column 28, the end of its second name. 18446744073709551616 does not fit a u64, so
  // it is read as floating point and refused by type. In the five-element array the reader stops
  // after four elements and reports the fifth, at column 12, as trailing characters.
  check_reads<AlertPolicy>({
      {"object", R"({"threshold":0.5,"hysteresis":0.0,"cooldown_steps":0,"min_run_length":0})", def, ""},
      {"any order, unknown members skipped, white space around",
       " {\"min_run_length\":4,\"note\":{\"a\":[1,2]},\"cooldown_steps\":3,\"hysteresis\":0.125,\"threshold\":0.75}\n",
       policy(0.75, 0.125, 3, 4), ""},
      {"integers for the doubles", R"({"threshold":1,"hysteresis":0,"cooldown_steps":0,"min_run_length":0})",
       policy(1.0), ""},
      {"positional", "[0.5,0,0,0]", def, ""},
      {"largest counts", "[0.5,0,18446744073709551615,18446744073709551615]", policy(0.5, 0.0, kU64Max, kU64Max),
       ""},
      {"missing hysteresis", R"({"threshold":0.5,"cooldown_steps":0,"min_run_length":0})", std::nullopt,
       "missing field `hysteresis` at line 1 column 55"},
      {"first missing in field order", R"({"hysteresis":0.0,"cooldown_steps":0})", std::nullopt,
       "missing field `threshold` at line 1 column 37"},
      {"names compared exactly", R"({"Threshold":0.5,"hysteresis":0.0,"cooldown_steps":0,"min_run_length":0})",
       std::nullopt, "missing field `threshold` at line 1 column 72"},
      {"repeated member", R"({"threshold":0.5,"threshold":0.5})", std::nullopt,
       "duplicate field `threshold` at line 1 column 28"},
      {"fractional cooldown", R"({"threshold":0.5,"hysteresis":0.0,"cooldown_steps":1.5,"min_run_length":0})",
       std::nullopt, "invalid type: floating point `1.5`, expected u64 at line 1 column 54"},
      {"negative count", "[0.5,0,0,-1]", std::nullopt, "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"count beyond u64", "[0.5,0,18446744073709551616,0]", std::nullopt,
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {"null threshold", "[null,0,0,0]", std::nullopt, "invalid type: null, expected f64 at line 1 column 5"},
      {"short array", "[0.5,0,0]", std::nullopt,
       "invalid length 3, expected struct AlertPolicy with 4 elements at line 1 column 9"},
      {"empty array", "[]", std::nullopt,
       "invalid length 0, expected struct AlertPolicy with 4 elements at line 1 column 2"},
      {"long array", "[0.5,0,0,0,0]", std::nullopt, "trailing characters at line 1 column 12"},
      {"text after the value", "[0.5,0,0,0] x", std::nullopt, "trailing characters at line 1 column 13"},
      {"string", R"("policy")", std::nullopt,
       "invalid type: string \"policy\", expected struct AlertPolicy at line 1 column 8"},
      {"null", "null", std::nullopt, "invalid type: null, expected struct AlertPolicy at line 1 column 4"},
  });
}

// In object form last_alert_t may be missing or null and reads as none, but the positional form
// needs all three elements. Missing fields are reported in field order, policy before armed. An
// error inside the nested policy keeps its column in the outer text: column 19 is the inner
// array's closing bracket.
TEST(AlertJson, GateReader) {
  const AlertPolicy def = AlertPolicy::bocpd_default();
  const std::string p = R"({"threshold":0.5,"hysteresis":0.0,"cooldown_steps":0,"min_run_length":0})";
  const std::string no_last = R"({"policy":)" + p + R"(,"armed":true})";
  const std::string null_last = R"({"armed":false,"last_alert_t":null,"policy":)" + p + "}";
  const std::string with_last = R"({"policy":)" + p + R"(,"armed":false,"last_alert_t":7})";
  const std::string no_armed = R"({"policy":)" + p + "}";
  const std::string twice = R"({"last_alert_t":1,"last_alert_t":1})";
  check_reads<AlertGateState>({
      {"last alert missing", no_last.c_str(), AlertGateState{def, true, std::nullopt}, ""},
      {"last alert null", null_last.c_str(), AlertGateState{def, false, std::nullopt}, ""},
      {"last alert given", with_last.c_str(), AlertGateState{def, false, 7}, ""},
      {"positional, policy positional too", "[[0.75,0.25,2,1],false,3]", AlertGateState{policy(0.75, 0.25, 2, 1), false, 3},
       ""},
      {"positional with null", "[[0.5,0,0,0],true,null]", AlertGateState{def, true, std::nullopt}, ""},
      {"positional needs the last alert", "[[0.5,0,0,0],true]", std::nullopt,
       "invalid length 2, expected struct AlertGateState with 3 elements at line 1 column 18"},
      {"missing armed", no_armed.c_str(), std::nullopt, "missing field `armed` at line 1 column 83"},
      {"policy reported before armed", R"({"last_alert_t":3})", std::nullopt,
       "missing field `policy` at line 1 column 18"},
      {"repeated member", twice.c_str(), std::nullopt, "duplicate field `last_alert_t` at line 1 column 32"},
      {"armed not a boolean", "[[0.5,0,0,0],1,null]", std::nullopt,
       "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {"policy errors pass through", R"({"policy":[0.5,0,0],"armed":true})", std::nullopt,
       "invalid length 3, expected struct AlertPolicy with 4 elements at line 1 column 19"},
      {"negative last alert", "[[0.5,0,0,0],true,-1]", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"number", "5", std::nullopt, "invalid type: integer `5`, expected struct AlertGateState at line 1 column 1"},
  });
}

}  // namespace
}  // namespace lunor
