/*
 * Checks the saved state of a BOCPD detector: the state built from a configuration, its exact
 * compact JSON text, and round trips through json::write_text and json::read_text. It also covers
 * which members may be left out and the exact reader error for each kind of bad input. busy_state
 * drives a Poisson detector with buffered late data, so its saved state has a watermark and
 * pending events to round-trip.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "online/bocpd.hpp"

namespace lunor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The exact compact text of the default initial state; members appear in this order, and any
// change to order, defaults or number formatting breaks the comparison.
const char* const kInitialText =
    R"({"t":0,"watermark_ns":null,"late_data":{"late_events":0,"buffered_events":0,"reordered_events":0,)"
    R"("dropped_oldest":0,"dropped_newest":0,"overflow_errors":0},"log_run_probs":[0.0],)"
    R"("run_stats":[{"Gaussian":{"n":0,"sum":0.0,"sum_sq":0.0}}],"pending_events":[],"next_arrival_seq":0,)"
    R"("alert_gate":{"policy":{"threshold":0.5,"hysteresis":0.0,"cooldown_steps":0,"min_run_length":0},)"
    R"("armed":true,"last_alert_t":null}})";

// The reader's message without the position, which must follow it.
std::string message_of(const json::Error& e) {
  const std::string text = e.display();
  const auto at = text.find(" at line ");
  // A text without a position is reported as a test failure, but the whole text is still returned.
  EXPECT_NE(at, std::string::npos) << text;
  return text.substr(0, at);
}

BocpdState busy_state() {
  BocpdConfig config;
  config.model = ObservationModel{PoissonModel{}};
  config.late_data = LateDataPolicy::buffer_within_window(1000, 8, OverflowPolicy::DropOldest);
  auto d = std::move(BocpdDetector::create(config)).value();
  const Constraints none;
  const ExecutionContext ctx(none, ReproMode::Balanced, BudgetMode::HardFail);
  // Timestamps go backwards (150 after 300, then -5), so with buffering some events are still
  // pending when the state is saved.
  const std::vector<std::pair<double, std::int64_t>> steps = {{3, 100}, {4, 200}, {9, 300}, {2, 150}, {7, -5}};
  for (const auto& [x, t_ns] : steps) {
    const double row[] = {x};
    EXPECT_TRUE(d.update(row, t_ns, ctx).ok());
  }
  return d.save_state();
}

}  // namespace

TEST(BocpdState, InitialStateFollowsTheConfiguration) {
  BocpdConfig config;
  config.model = ObservationModel{PoissonModel{2.0, 3.0}};
  config.alert = AlertPolicy{0.7, 0.1, 5, 3};
  // The state starts with one run length of log probability 0 and empty statistics of the
  // configured model's kind, here Poisson.
  const BocpdState s = BocpdState::initial(config);
  EXPECT_EQ(s.t, 0u);
  EXPECT_FALSE(s.watermark_ns.has_value());
  EXPECT_EQ(s.late_data, LateDataCounters{});
  EXPECT_EQ(s.log_run_probs, std::vector<double>{0.0});
  EXPECT_EQ(s.run_stats, std::vector<ObservationStats>{PoissonStats{}});
  EXPECT_TRUE(s.pending_events.empty());
  EXPECT_EQ(s.next_arrival_seq, 0u);
  EXPECT_EQ(s.alert_gate, AlertGateState::fresh(config.alert));
  EXPECT_TRUE(s.validate().ok());

  EXPECT_EQ(json::write_text(BocpdState::initial(BocpdConfig{})), kInitialText);
}

TEST(BocpdState, JsonRoundTrips) {
  const BocpdState busy = busy_state();
  ASSERT_EQ(busy.pending_events.size(), 2u);
  ASSERT_TRUE(busy.watermark_ns.has_value());
  const std::string text = json::write_text(busy);
  EXPECT_EQ(text.find(' '), std::string::npos);
  const auto back = json::read_text<BocpdState>(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, busy);

  // Limits of each integer type, a negative zero, tiny and huge magnitudes, and statistics of
  // three different models must all survive writing and reading.
  BocpdState extreme = BocpdState::initial(BocpdConfig{});
  extreme.t = std::numeric_limits<std::uint64_t>::max();
  extreme.watermark_ns = std::numeric_limits<std::int64_t>::min();
  extreme.log_run_probs = {-0.0, -1.5e-6, -1e16};
  extreme.run_stats = {GaussianStats{1, 100.0, 1e16}, BernoulliStats{2, 1}, PoissonStats{3, 7}};
  extreme.alert_gate.last_alert_t = 12;
  const std::string etext = json::write_text(extreme);
  // Integers are written in full, not through floating point.
  EXPECT_NE(etext.find(R"("t":18446744073709551615,"watermark_ns":-9223372036854775808)"), std::string::npos);
  // Zero keeps its sign, and small and large magnitudes are written with an exponent, as -1.5e-6
  // and -1e+16.
  EXPECT_NE(etext.find(R"("log_run_probs":[-0.0,-1.5e-6,-1e+16])"), std::string::npos);
  EXPECT_EQ(*json::read_text<BocpdState>(etext), extreme);
}

TEST(BocpdState, MissingMembersTakeDefaults) {
  const BocpdState want = BocpdState::initial(BocpdConfig{});
  // Three forms of the default state: an object with only t, log_run_probs and run_stats; one with
  // padding, reordered keys, an ignored unknown member, statistics as an array and integer zeros
  // for floats; and a positional array of the first five members.
  for (const char* text : {
           R"({"t":0,"log_run_probs":[0.0],"run_stats":[{"Gaussian":{"n":0,"sum":0,"sum_sq":0}}]})",
           R"( {"run_stats":[{"Gaussian":[0,0,0]}],"version":{"a":[1,2]},"watermark_ns":null,"log_run_probs":[0],"t":0} )",
           R"([0,null,{"late_events":0,"buffered_events":0,"reordered_events":0,"dropped_oldest":0,"dropped_newest":0,"overflow_errors":0},[0.0],[{"Gaussian":{"n":0,"sum":0.0,"sum_sq":0.0}}]])",
       }) {
    SCOPED_TRACE(text);
    const auto s = json::read_text<BocpdState>(text);
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(*s, want);
  }
}

TEST(BocpdState, ReaderErrors) {
  const std::string stats = R"([{"Gaussian":{"n":0,"sum":0.0,"sum_sq":0.0}}])";
  struct Case {
    std::string text;
    const char* msg;
  };
  // Each message must match exactly once the position is cut off; a positional array needs at
  // least five elements, and a ninth counts as trailing text.
  const std::vector<Case> cases = {
      {R"({"log_run_probs":[0.0]})", "missing field `t`"},
      {R"({"t":0,"run_stats":)" + stats + "}", "missing field `log_run_probs`"},
      {R"({"t":1,"t":1,"log_run_probs":[0.0]})", "duplicate field `t`"},
      {R"({"t":-1,"log_run_probs":[0.0],"run_stats":)" + stats + "}", "invalid value: integer `-1`, expected u64"},
      {R"({"t":1.0,"log_run_probs":[0.0],"run_stats":)" + stats + "}",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"t":0,"log_run_probs":[0.0,null],"run_stats":)" + stats + "}", "invalid type: null, expected f64"},
      {R"({"t":0,"watermark_ns":1.5,"log_run_probs":[0.0],"run_stats":)" + stats + "}",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"t":0,"log_run_probs":[0.0],"run_stats":[{"Normal":{}}]})",
       "unknown variant `Normal`, expected one of `Gaussian`, `Poisson`, `Bernoulli`"},
      {R"({"t":0,"log_run_probs":[0.0],"run_stats":)" + stats + R"(,"pending_events":[[1.0,2]]})",
       "invalid length 2, expected struct PendingEvent with 3 elements"},
      {R"({"t":0,"log_run_probs":[0.0],"run_stats":)" + stats + R"(,"pending_events":[{"x":1.0,"arrival_seq":0}]})",
       "missing field `t_ns`"},
      {R"({"t":0,"log_run_probs":[0.0],"run_stats":)" + stats + R"(,"pending_events":[{"x":null,"t_ns":1,"arrival_seq":0}]})",
       "invalid type: null, expected f64"},
      {R"({"t":0,"log_run_probs":[0.0],"run_stats":)" + stats + R"(,"pending_events":[7]})",
       "invalid type: integer `7`, expected struct PendingEvent"},
      {"[]", "invalid length 0, expected struct BocpdState with 8 elements"},
      {"[0]", "invalid length 1, expected struct BocpdState with 8 elements"},
      {"[0,null]", "invalid length 3, expected struct BocpdState with 8 elements"},
      {"[0,null,[0,0,0,0,0,0]]", "invalid length 3, expected struct BocpdState with 8 elements"},
      {"[0,null,[0,0,0,0,0,0],[0.0]]", "invalid length 4, expected struct BocpdState with 8 elements"},
      {R"([0,null,[0,0,0,0,0,0],[0.0],)" + stats + R"(,[],0,{"policy":[0.5,0,0,0],"armed":true},9])",
       "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct BocpdState"},
      {"null", "invalid type: null, expected struct BocpdState"},
      {R"({"t":0,"log_run_probs":[0.0],"run_stats":)" + stats + "} x", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json::read_text<BocpdState>(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message_of(r.error()), c.msg);
  }

  // A non-finite probability is written as null and cannot be read back.
  BocpdState s = BocpdState::initial(BocpdConfig{});
  s.log_run_probs = {0.0, -kInf};
  s.run_stats.push_back(GaussianStats{});
  const std::string text = json::write_text(s);
  EXPECT_NE(text.find(R"("log_run_probs":[0.0,null])"), std::string::npos);
  const auto r = json::read_text<BocpdState>(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(message_of(r.error()), "invalid type: null, expected f64");
}

}  // namespace lunor
