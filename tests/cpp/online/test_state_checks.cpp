// What a load checks of a state beyond its own validation: everything the
// detector's steps keep, so that no loaded state can make a detector report
// a false change or fail every later update. Each inconsistent state is
// refused with a message naming the field and leaves the detector as it
// was; every state a detector produces passes and continues bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint_support.hpp"
#include "core/text.hpp"
#include "online/checkpoint_payload.hpp"

namespace lunor {
namespace {

using namespace lunor::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const ObservationModel kGauss{GaussianModel{0.0, 1.0, 1.0, 1.0}};
const ObservationModel kPois{PoissonModel{1.0, 1.0}};
const ObservationModel kBern{BernoulliModel{1.0, 1.0}};

std::string error_of(const Result<OnlineStepResult>& r) { return r.ok() ? "ok" : r.error().display(); }

LateDataPolicy window() { return LateDataPolicy::buffer_within_window(100, 4, OverflowPolicy::Error); }

// Every run length kept (no threshold) and at most five of them, so twelve
// observations fill the posterior up to its longest run.
BocpdConfig small_config(const ObservationModel& model, LateDataPolicy late = window()) {
  BocpdConfig c;
  c.model = model;
  c.max_run_length = 4;
  c.log_prob_threshold = std::nullopt;
  c.alert = AlertPolicy{1.0, 0.0, 0, 0};
  c.late_data = late;
  return c;
}

// Twelve 0/1 observations (valid for every model) 10 ns apart, then two late
// ones buffered: t 12, watermark 120, pending (1 at 95, seq 0), (0 at 97,
// seq 1), next_arrival_seq 2.
template <class Detector, class Config>
Detector busy(const Config& config) {
  auto d = make_detector<Detector>(config);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(step(d, i % 3 == 0 ? 1.0 : 0.0, 10 * (i + 1)).ok());
  EXPECT_TRUE(step(d, 1.0, 95).ok());
  EXPECT_TRUE(step(d, 0.0, 97).ok());
  EXPECT_EQ(d.state().pending_events.size(), 2u);
  return d;
}

template <class Detector>
Status load(Detector& d, const CheckpointEnvelope& e) {
  if constexpr (std::is_same_v<Detector, BocpdDetector>) return load_bocpd_checkpoint(d, e);
  else if constexpr (std::is_same_v<Detector, CusumDetector>) return load_cusum_checkpoint(d, e);
  else return load_page_hinkley_checkpoint(d, e);
}

template <class Detector>
std::string_view id_of() {
  if constexpr (std::is_same_v<Detector, BocpdDetector>) return kBocpdCheckpointId;
  else if constexpr (std::is_same_v<Detector, CusumDetector>) return kCusumCheckpointId;
  else return kPageHinkleyCheckpointId;
}

// `state` is refused by a checkpoint load into `d` and, loaded unchecked, by
// the first update; neither changes anything. States compare through their
// bytes, which keep NaN as itself.
template <class Detector>
void expect_refused(Detector d, const typename Detector::State& state, const std::string& msg) {
  const auto envelope = make_checkpoint_envelope(std::string(id_of<Detector>()), PayloadCodec::Prax, write_prax(state));
  ASSERT_TRUE(envelope.ok());
  const Bytes before = write_prax(d.state());
  const auto policy = d.config().alert;
  const Status st = load(d, *envelope);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(st.error().message(), msg);
  EXPECT_EQ(write_prax(d.state()), before);
  EXPECT_EQ(d.config().alert, policy);

  d.load_state(state);
  const auto r = step(d, 1.0, 130);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), msg);
  EXPECT_EQ(write_prax(d.state()), write_prax(state));
}

using BocpdEdit = std::function<void(BocpdState&)>;

TEST(BocpdStateChecks, EveryBrokenInvariantIsRefused) {
  struct Case {
    const char* name;
    ObservationModel model;
    BocpdEdit edit;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"longer than max_run_length + 1", kGauss,
       [](BocpdState& s) {
         s.log_run_probs.push_back(-kInf);
         s.run_stats.push_back(GaussianStats{5, 1.0, 1.0});
       },
       "bocpd state holds 6 run lengths; max_run_length=4 keeps at most 5"},
      {"longer than t + 1", kGauss, [](BocpdState& s) { s.t = 3; },
       "bocpd state holds 5 run lengths after t=3 observations; at most t + 1 can exist"},
      {"NaN probability", kGauss, [](BocpdState& s) { s.log_run_probs[2] = kNaN; },
       "bocpd state.log_run_probs[2]=NaN is not a log probability (must be <= 0)"},
      {"probability above 1", kGauss, [](BocpdState& s) { s.log_run_probs[1] = 0.5; },
       "bocpd state.log_run_probs[1]=0.5 is not a log probability (must be <= 0)"},
      {"no mass on a change", kGauss, [](BocpdState& s) { s.log_run_probs[0] = -kInf; },
       "bocpd state.log_run_probs[0]=-inf must be finite; every step gives run length 0 some mass"},
      {"not normalised", kGauss, [](BocpdState& s) { s.log_run_probs = {0.0, 0.0, -kInf, -kInf, -kInf}; },
       "bocpd state.log_run_probs must sum to probability 1; their log-sum-exp is 0.6931471805599453"},
      {"statistics of another model", kGauss, [](BocpdState& s) { s.run_stats[3] = PoissonStats{4, 2}; },
       "bocpd state.run_stats[3] holds Poisson statistics; the detector's observation model is Gaussian"},
      {"count disagrees with the run length", kPois, [](BocpdState& s) { std::get<PoissonStats>(s.run_stats[1]).n = 3; },
       "bocpd state.run_stats[1].n=3 must be 2, the observations of run length 1 after t=12"},
      {"longest run holds more than t", kGauss, [](BocpdState& s) { std::get<GaussianStats>(s.run_stats[4]).n = 13; },
       "bocpd state.run_stats[4].n=13 must be between 5 and t=12 for the longest run kept"},
      {"longest run holds fewer than its length", kBern,
       [](BocpdState& s) { std::get<BernoulliStats>(s.run_stats[4]).n = 4; },
       "bocpd state.run_stats[4].n=4 must be between 5 and t=12 for the longest run kept"},
      {"empty run with sums", kGauss,
       [](BocpdState& s) {
         s = BocpdState::initial(small_config(kGauss));
         s.run_stats[0] = GaussianStats{0, 0.0, 2.0};
       },
       "bocpd state.run_stats[0] with n=0 must hold the empty statistics"},
      {"infinite sum", kGauss, [](BocpdState& s) { std::get<GaussianStats>(s.run_stats[2]).sum = kInf; },
       "bocpd state.run_stats[2].Gaussian.sum=inf must be finite"},
      {"negative sum of squares", kGauss, [](BocpdState& s) { std::get<GaussianStats>(s.run_stats[2]).sum_sq = -1.0; },
       "bocpd state.run_stats[2].Gaussian.sum_sq=-1 must be finite and >= 0"},
      {"sum too large for its squares", kGauss, [](BocpdState& s) { s.run_stats[2] = GaussianStats{3, 1e6, 12.5}; },
       "bocpd state.run_stats[2].Gaussian.sum=1000000 cannot come from n=3 observations whose squares sum to "
       "sum_sq=12.5"},
      {"more ones than observations", kBern, [](BocpdState& s) { s.run_stats[2] = BernoulliStats{3, 4}; },
       "bocpd state.run_stats[2].Bernoulli.ones=4 cannot exceed n=3"},
      {"pending events without a watermark", kGauss, [](BocpdState& s) { s.watermark_ns.reset(); },
       "bocpd pending_events requires watermark_ns"},
      {"pending event not behind the watermark", kGauss, [](BocpdState& s) { s.pending_events[1].t_ns = 120; },
       "bocpd pending_events[1].t_ns=120 must be < watermark_ns=120; only late events are buffered"},
      {"pending events out of arrival order", kGauss, [](BocpdState& s) { s.pending_events[1].arrival_seq = 0; },
       "bocpd pending_events[1].arrival_seq=0 must be > arrival_seq=0 of the event before it"},
      {"arrival number not yet handed out", kGauss, [](BocpdState& s) { s.next_arrival_seq = 1; },
       "bocpd pending_events[1].arrival_seq=1 must be < next_arrival_seq=1"},
      {"pending count the model refuses", kPois, [](BocpdState& s) { s.pending_events[1].x = 2.5; },
       "bocpd pending_events[1].x cannot be applied: poisson observation must be an integer-valued count; got 2.5"},
      {"pending value whose square overflows", kGauss, [](BocpdState& s) { s.pending_events[0].x = 2e154; },
       "bocpd pending_events[0].x cannot be applied: gaussian posterior alpha/beta became non-finite or "
       "non-positive"},
      {"gate disarmed without an alert", kGauss, [](BocpdState& s) { s.alert_gate.armed = false; },
       "alert gate armed=false requires last_alert_t; only an alert disarms the gate"},
      {"alert before min_run_length", kGauss,
       [](BocpdState& s) {
         s.alert_gate.policy.min_run_length = 9;
         s.alert_gate.last_alert_t = 5;
       },
       "alert gate last_alert_t=5 comes before min_run_length=9 allows an alert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = small_config(c.model);
    BocpdState s = busy<BocpdDetector>(config).save_state();
    ASSERT_EQ(s.log_run_probs.size(), 5u);
    c.edit(s);
    ASSERT_TRUE(s.validate().ok()) << "the case must pass the state's own validation";
    expect_refused(busy<BocpdDetector>(config), s, c.msg);
  }
}

// Under Reject nothing drains, so buffered events would stay for ever and
// every update without an event time would fail.
TEST(BocpdStateChecks, PendingEventsUnderRejectAreRefused) {
  const BocpdState s = busy<BocpdDetector>(small_config(kGauss)).save_state();
  const std::string refusal =
      "BOCPD state holds 2 pending late events, which late_data policy Reject never applies; "
      "load it into a detector with a buffering late_data policy";
  auto strict = make_detector<BocpdDetector>(small_config(kGauss, LateDataPolicy::reject()));
  for (PayloadCodec codec : {PayloadCodec::Json, PayloadCodec::Prax}) {
    const auto e = make_checkpoint_envelope("bocpd", codec, *encode_state_payload(s, codec));
    const BocpdState before = strict.save_state();
    const Status st = load_bocpd_checkpoint(strict, *e);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), refusal);
    EXPECT_EQ(strict.save_state(), before);
  }
  strict.load_state(s);
  for (std::optional<std::int64_t> t_ns : {std::optional<std::int64_t>(), std::optional<std::int64_t>(130)}) {
    const auto r = step(strict, 1.0, t_ns);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), refusal);
    EXPECT_EQ(strict.save_state(), s);
  }

  // A buffering detector takes it and drains it with the next on-time step.
  auto buffering = make_detector<BocpdDetector>(small_config(kGauss));
  ASSERT_TRUE(load_bocpd_checkpoint(buffering, *save_bocpd_checkpoint(busy<BocpdDetector>(small_config(kGauss)),
                                                                      PayloadCodec::Prax))
                  .ok());
  EXPECT_EQ(error_of(step(buffering, 1.0)),
            "invalid input: BOCPD update received t_ns=None while pending late events exist; provide timestamps "
            "until the pending buffer drains");
  ASSERT_TRUE(step(buffering, 1.0, 130).ok());
  EXPECT_EQ(buffering.state().t, 15u);
  EXPECT_TRUE(buffering.state().pending_events.empty());
}

// An observation that would be buffered must be one the model can apply: in
// the buffer, a refused one would fail every drain after it.
TEST(BocpdStateChecks, LateObservationsTheModelRefusesAreNotBuffered) {
  auto d = busy<BocpdDetector>(small_config(kPois));
  const BocpdState before = d.save_state();
  EXPECT_EQ(error_of(step(d, 2.5, 99)), "invalid input: poisson observation must be an integer-valued count; got 2.5");
  EXPECT_EQ(d.save_state(), before);
  ASSERT_TRUE(step(d, 2.0, 130).ok());
  EXPECT_EQ(d.state().t, 15u);
}

// One edit of a produced state and the refusal it must meet.
template <class Detector>
struct StateCase {
  const char* name;
  std::function<void(typename Detector::State&)> edit;
  std::string msg;
};

template <class Detector, class Config>
void expect_each_refused(const Config& config, const std::vector<StateCase<Detector>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = busy<Detector>(config).save_state();
    c.edit(s);
    ASSERT_TRUE(s.validate().ok()) << "the case must pass the state's own validation";
    expect_refused(busy<Detector>(config), s, c.msg);
  }
}

TEST(BaselineStateChecks, EveryBrokenCusumInvariantIsRefused) {
  expect_each_refused<CusumDetector>(cusum_config(0.0, 100.0, 0.0, window()), {
      {"score before any observation",
       [](CusumState& s) {
         s.t = s.steps_since_alert = 0;
         s.pending_events.clear();
       },
       "CUSUM state.score=4 must be 0 before any observation (t=0)"},
      {"steps since the last alert",
       [](CusumState& s) {
         s.alert_gate.last_alert_t = 5;
         s.alert_gate.armed = false;
         s.steps_since_alert = 2;
       },
       "CUSUM state.steps_since_alert=2 must be 6, the steps after alert_gate.last_alert_t=5 (t=12)"},
      {"gate disarmed without an alert", [](CusumState& s) { s.alert_gate.armed = false; },
       "alert gate armed=false requires last_alert_t; only an alert disarms the gate"},
      {"alert before min_run_length",
       [](CusumState& s) {
         s.alert_gate.policy.min_run_length = 9;
         s.alert_gate.last_alert_t = 5;
         s.steps_since_alert = 6;
       },
       "alert gate last_alert_t=5 comes before min_run_length=9 allows an alert"},
      {"pending event not behind the watermark", [](CusumState& s) { s.pending_events[0].t_ns = 121; },
       "CUSUM pending_events[0].t_ns=121 must be < watermark_ns=120; only late events are buffered"},
      {"pending events out of arrival order", [](CusumState& s) { s.pending_events[0].arrival_seq = 1; },
       "CUSUM pending_events[1].arrival_seq=1 must be > arrival_seq=1 of the event before it"},
  });
}

TEST(BaselineStateChecks, EveryBrokenPageHinkleyInvariantIsRefused) {
  expect_each_refused<PageHinkleyDetector>(page_hinkley_config(0.0, 100.0, 0.0, window()), {
      {"cumulative_min above its start",
       [](PageHinkleyState& s) {
         s.cumulative_sum = 2.0;
         s.cumulative_min = 0.5;
       },
       "Page-Hinkley state.cumulative_min=0.5 must be <= 0, the starting value it includes"},
      {"sums before any observation",
       [](PageHinkleyState& s) {
         s.t = s.n = s.steps_since_alert = 0;
         s.pending_events.clear();
         s.cumulative_sum = s.cumulative_min = -1.0;
       },
       "Page-Hinkley state.cumulative_sum=-1 and cumulative_min=-1 must be 0 before any observation (t=0)"},
      // Each sum finite, the statistic not: every later step would fail.
      {"statistic past the double range",
       [](PageHinkleyState& s) {
         s.cumulative_sum = 1e308;
         s.cumulative_min = -1e308;
       },
       text::format("Page-Hinkley state.cumulative_sum={} minus cumulative_min={} must be finite", 1e308, -1e308)},
      {"steps since the last alert",
       [](PageHinkleyState& s) {
         s.alert_gate.last_alert_t = 11;
         s.steps_since_alert = 1;
       },
       "Page-Hinkley state.steps_since_alert=1 must be 0, the steps after alert_gate.last_alert_t=11 (t=12)"},
      {"arrival number not yet handed out", [](PageHinkleyState& s) { s.next_arrival_seq = 0; },
       "Page-Hinkley pending_events[0].arrival_seq=0 must be < next_arrival_seq=0"},
  });
}

// A run whose sums near the top of the double range leave its posterior no
// finite scale gives every value density 0 and dies; the detector goes on.
// (It used to fail that step and every later one, from the second value
// after a single 1.3e154 on.)
TEST(BocpdStateChecks, RunsPastTheDoubleRangeDieAndTheDetectorGoesOn) {
  auto live = make_detector<BocpdDetector>(BocpdConfig{});
  ASSERT_TRUE(step(live, 1.3e154).ok());
  for (int i = 0; i < 20; ++i) {
    const auto r = step(live, 0.1 * i);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().display();
    EXPECT_LE(r->p_change, 1.0);
  }
  EXPECT_TRUE(live.check_state(live.state()).ok());

  // The same for a loaded run whose sums are consistent but that large.
  const auto config = small_config(kGauss);
  BocpdState s = busy<BocpdDetector>(config).save_state();
  s.run_stats[2] = GaussianStats{3, 0.0, 1.7e308};
  auto d = busy<BocpdDetector>(config);
  ASSERT_TRUE(load_bocpd_checkpoint(d, *make_checkpoint_envelope("bocpd", PayloadCodec::Prax, write_prax(s))).ok());
  const auto r = step(d, 0.5, 130);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Grown by the two drained events and the new value past the longest run
  // kept, the large run, with no mass left, is gone.
  for (const ObservationStats& stats : d.state().run_stats) EXPECT_LT(std::get<GaussianStats>(stats).sum_sq, 1e300);
  EXPECT_TRUE(d.check_state(d.state()).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(step(d, 0.5, 140 + i).ok());
}

// Streams that push the statistics to their edges. Every state the detector
// produces on them passes the checks, loads through both codecs and goes on
// bit for bit.
TEST(BocpdStateChecks, ProducedStatesAlwaysPassAndContinueIdentically) {
  struct Stream {
    const char* name;
    ObservationModel model;
    std::size_t max_run_length;
    std::optional<double> threshold;
    std::function<double(int)> value;
  };
  const std::vector<Stream> streams = {
      {"huge values, alternating with zero", kGauss, 64, -35.0, [](int i) { return i % 2 ? 1e150 : 0.0; }},
      {"huge values of both signs, every run kept", kGauss, 24, std::nullopt,
       [](int i) { return i % 3 ? -1e150 : 1e150; }},
      {"tiny values", kGauss, 64, -35.0, [](int i) { return 1e-300 * (i % 7); }},
      {"subnormal values", kGauss, 32, std::nullopt, [](int i) { return 5e-324 * (i % 3); }},
      {"constant, runs up to the bound", kGauss, 16, std::nullopt, [](int) { return 3.0; }},
      {"alternating, truncated", kGauss, 2000, -35.0, [](int i) { return i % 2 ? 1.0 : -1.0; }},
      {"magnitudes mixed", kGauss, 48, -5.0,
       [](int i) { return std::vector<double>{1e100, -1e-100, 1e10, 0.0, -7.5}[i % 5]; }},
      {"counts in the trillions", kPois, 64, -35.0, [](int i) { return 1e12 + i; }},
      {"counts jumping to the trillions", kPois, 32, std::nullopt, [](int i) { return i % 5 == 4 ? 1e12 : 3.0; }},
      {"counts whose sums reach 2^64", kPois, 8, std::nullopt, [](int) { return 9e18; }},
      {"ones then zeros", kBern, 8, std::nullopt, [](int i) { return i < 100 ? 1.0 : 0.0; }},
      {"binary alternating, truncated", kBern, 64, -35.0, [](int i) { return i % 2; }},
  };
  for (const Stream& stream : streams) {
    SCOPED_TRACE(stream.name);
    BocpdConfig config = small_config(stream.model, LateDataPolicy::reorder_by_timestamp(50, 3, OverflowPolicy::DropOldest));
    config.max_run_length = stream.max_run_length;
    config.log_prob_threshold = stream.threshold;
    auto d = make_detector<BocpdDetector>(config);
    for (int i = 0; i < 300; ++i) {
      // Every seventh arrives late and waits in the buffer.
      const std::int64_t t_ns = i % 7 == 6 ? 10 * i - 25 : 10 * i;
      (void)step(d, stream.value(i), t_ns);
      const Status checked = d.check_state(d.state());
      ASSERT_TRUE(checked.ok()) << "step " << i << ": " << checked.error().message();
    }
    for (PayloadCodec codec : {PayloadCodec::Prax, PayloadCodec::Json}) {
      auto restored = make_detector<BocpdDetector>(config);
      const auto saved = save_bocpd_checkpoint(d, codec);
      ASSERT_TRUE(saved.ok()) << saved.error().message();
      const Status loaded = load_bocpd_checkpoint(restored, *saved);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      ASSERT_EQ(write_prax(restored.state()), write_prax(d.state()));
      auto twin = d;
      for (int i = 300; i < 320; ++i) {
        const auto a = step(twin, stream.value(i), 10 * i);
        const auto b = step(restored, stream.value(i), 10 * i);
        ASSERT_EQ(a.ok(), b.ok());
        if (!a.ok()) continue;
        EXPECT_EQ(a->p_change, b->p_change);
        EXPECT_EQ(a->run_length_mode, b->run_length_mode);
        EXPECT_EQ(a->run_length_mean, b->run_length_mean);
        EXPECT_EQ(a->alert, b->alert);
      }
      EXPECT_EQ(write_prax(restored.state()), write_prax(twin.state()));
    }
  }
}

// Every single-bit flip of a Gaussian payload (checksum recomputed) is
// either refused or leaves a detector whose ordinary updates succeed and
// report figures within their bounds.
TEST(BocpdStateChecks, SingleBitFlipsNeverLeaveABrokenDetector) {
  const BocpdConfig config;
  auto source = make_detector<BocpdDetector>(config);
  for (double x : {0.3, -0.2, 0.1}) ASSERT_TRUE(step(source, x).ok());
  const Bytes payload = write_prax(source.state());
  ASSERT_EQ(payload.size() * 8, 2136u);
  std::size_t accepted = 0;
  for (std::size_t bit = 0; bit < payload.size() * 8; ++bit) {
    SCOPED_TRACE(bit);
    Bytes flipped = payload;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto d = make_detector<BocpdDetector>(config);
    const BocpdState before = d.save_state();
    if (!load_bocpd_checkpoint(d, *make_checkpoint_envelope("bocpd", PayloadCodec::Prax, flipped)).ok()) {
      ASSERT_EQ(d.save_state(), before);
      continue;
    }
    ++accepted;
    for (int i = 0; i < 20; ++i) {
      const auto r = step(d, 0.5 * std::sin(i));
      ASSERT_TRUE(r.ok()) << r.error().display();
      ASSERT_GE(r->p_change, 0.0);
      ASSERT_LE(r->p_change, 1.0);
      ASSERT_LE(r->run_length_mode, std::min<std::uint64_t>(d.state().t, config.max_run_length));
      ASSERT_GE(r->run_length_mean, 0.0);
      ASSERT_LE(r->run_length_mean, static_cast<double>(std::min<std::uint64_t>(d.state().t, config.max_run_length)));
    }
  }
  // Flips of what the detector does not depend on (counters, the lowest
  // bits of the probabilities) still load.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace lunor
