// The alerts one on-time observation raises while it drains the late-data
// buffer, through each real detector: the reason names every one, in the
// order the gate raised them, drained events first and the observation's own
// last. The expected scores and texts come from a twin detector fed the same
// values in drain order, without timestamps, one result per value.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "baseline_support.hpp"
#include "core/text.hpp"
#include "online/baseline.hpp"
#include "online/bocpd.hpp"

namespace lunor {
namespace {

using testing::cusum_config;
using testing::make_detector;
using testing::page_hinkley_config;
using testing::step;

// Each detector with an alert policy, a value that fires the gate after its
// warm-up (high) and a run of values that re-arms it and brings the detector
// back to where another high value fires again (low; its first value is the
// low incoming observation).
struct BocpdKind {
  using Detector = BocpdDetector;
  static Detector make(LateDataPolicy late) {
    BocpdConfig config;
    config.alert.threshold = 0.3;
    config.late_data = late;
    return make_detector<Detector>(config);
  }
  static std::vector<double> warmup() { return std::vector<double>(30, 0.0); }
  static constexpr double kHigh = 8.0;
  static std::vector<double> low() { return std::vector<double>(15, 0.0); }
};

struct CusumKind {
  using Detector = CusumDetector;
  static Detector make(LateDataPolicy late) { return make_detector<Detector>(cusum_config(0.0, 3.0, 0.0, late)); }
  static std::vector<double> warmup() { return {0.0}; }
  static constexpr double kHigh = 10.0;
  static std::vector<double> low() { return {-100.0}; }
};

struct PageHinkleyKind {
  using Detector = PageHinkleyDetector;
  static Detector make(LateDataPolicy late) {
    return make_detector<Detector>(page_hinkley_config(0.0, 3.0, 0.0, late));
  }
  static std::vector<double> warmup() { return {0.0}; }
  static constexpr double kHigh = 10.0;
  static std::vector<double> low() { return {-100.0}; }
};

template <class Kind>
class DrainedAlerts : public ::testing::Test {};

using Kinds = ::testing::Types<BocpdKind, CusumKind, PageHinkleyKind>;
TYPED_TEST_SUITE(DrainedAlerts, Kinds);

TYPED_TEST(DrainedAlerts, TheReasonNamesEveryAlertOfTheCall) {
  using Kind = TypeParam;
  constexpr bool H = true;
  constexpr bool L = false;
  struct Case {
    const char* name;
    std::vector<bool> pending;  // high or low, in arrival order
    bool incoming;
    std::size_t drained_alerts;
    bool own_alert;
  };
  const std::vector<Case> cases = {
      {"no alert", {L}, L, 0, false},
      {"the observation's own alert only", {L}, H, 0, true},
      {"one drained alert", {H}, L, 1, false},
      {"one drained alert and the observation's own", {H, L}, H, 1, true},
      {"two drained alerts", {H, L, H}, L, 2, false},
      {"two drained alerts and the observation's own", {H, L, H, L}, H, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Kind::make(LateDataPolicy::buffer_within_window(1000000, 64, OverflowPolicy::Error));
    auto twin = Kind::make(LateDataPolicy::reject());
    const std::vector<double> warmup = Kind::warmup();
    for (std::size_t i = 0; i < warmup.size(); ++i) {
      ASSERT_TRUE(step(d, warmup[i], static_cast<std::int64_t>(1000 + i)).ok());
      ASSERT_TRUE(step(twin, warmup[i]).ok());
    }

    std::vector<double> pending;
    for (bool high : c.pending) {
      const std::vector<double> values = high ? std::vector<double>{Kind::kHigh} : Kind::low();
      pending.insert(pending.end(), values.begin(), values.end());
    }
    std::vector<std::string> expected;
    std::size_t drained_alerts = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const std::int64_t t_ns = 500 + static_cast<std::int64_t>(i);
      const auto buffered = step(d, pending[i], t_ns);
      ASSERT_TRUE(buffered.ok()) << buffered.error().display();
      ASSERT_EQ(buffered->alert_reason, std::optional<std::string>("late data buffered; detector state unchanged"));
      const auto in_order = step(twin, pending[i]);
      ASSERT_TRUE(in_order.ok());
      if (in_order->alert) {
        ++drained_alerts;
        expected.push_back("alert from drained late event t_ns=" + std::to_string(t_ns) + ": " +
                           in_order->alert_reason.value_or("none"));
      }
    }
    const double x = c.incoming ? Kind::kHigh : Kind::low().front();
    const auto own = step(twin, x);
    ASSERT_TRUE(own.ok());
    // The scenario raises what it says it does.
    ASSERT_EQ(drained_alerts, c.drained_alerts);
    ASSERT_EQ(own->alert, c.own_alert);
    if (own->alert) expected.push_back(own->alert_reason.value_or("none"));

    const auto r = step(d, x, 2000);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->alert, !expected.empty());
    EXPECT_EQ(r->alert_reason, expected.empty() ? std::nullopt
                                                : std::optional<std::string>(text::join(expected, "; ")));
    // Otherwise the result is the observation's own.
    EXPECT_EQ(r->t, own->t);
    EXPECT_EQ(r->p_change, own->p_change);
    EXPECT_EQ(r->run_length_mode, own->run_length_mode);
    EXPECT_EQ(r->run_length_mean, own->run_length_mean);
    EXPECT_EQ(d.state().alert_gate, twin.state().alert_gate);
  }
}

}  // namespace
}  // namespace lunor
