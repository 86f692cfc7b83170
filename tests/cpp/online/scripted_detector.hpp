// A minimal streaming detector over the shared layers: the observation is its
// own change score, so a test scripts the gate's inputs directly. A negative
// observation is refused by the step, which lets a test fail a drained event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/detectors.hpp"
#include "core/error.hpp"
#include "online/alert_policy.hpp"
#include "online/event_time.hpp"

namespace lunor::testing {

struct ScriptedState {
  std::uint64_t t = 0;
  std::optional<std::int64_t> watermark_ns;
  LateDataCounters late_data;
  double last_p = 0.0;
  std::vector<PendingEvent> pending_events;
  std::uint64_t next_arrival_seq = 0;
  AlertGateState alert_gate;
};

struct ScriptedSummary {
  std::uint64_t t = 0;
  double p_change = 0.0;
  bool alert = false;
};

class ScriptedDetector {
 public:
  ScriptedDetector(LateDataPolicy policy, AlertPolicy alert) : policy_(policy) {
    state.alert_gate = AlertGateState::fresh(alert);
  }

  Result<OnlineStepResult> update(double x, std::optional<std::int64_t> t_ns) {
    Steps steps{*this};
    return event_time::step(state, policy_, OnlineDetectorNames{"Scripted", "scripted"}, x, t_ns, steps);
  }

  ScriptedState state;
  // Every observation the step applied, in order, and where it came from.
  std::vector<double> applied;
  std::vector<event_time::ApplySource> sources;
  // Results built, counting buffered and dropped answers; drained events
  // must never build one.
  int materialized = 0;
  // Makes the unchanged detector's summary fail, as a corrupt loaded state
  // can.
  bool fail_summary = false;

 private:
  struct Steps {
    using Summary = ScriptedSummary;
    ScriptedDetector& d;

    Result<Summary> apply(double x, event_time::ApplySource source) {
      if (x < 0.0) return LunorError::numerical_issue("scripted step refuses negative scores");
      d.applied.push_back(x);
      d.sources.push_back(source);
      const std::uint64_t index = d.state.t;
      d.state.t += 1;
      d.state.last_p = x;
      return Summary{index, x, d.state.alert_gate.maybe_emit(index, x)};
    }
    Result<Summary> current_summary() {
      if (d.fail_summary) return LunorError::numerical_issue("scripted summary unavailable");
      return Summary{d.state.t == 0 ? 0 : d.state.t - 1, d.state.last_p, false};
    }
    OnlineStepResult materialize(Summary s, std::optional<std::string> reason) {
      ++d.materialized;
      OnlineStepResult r;
      r.t = s.t;
      r.p_change = s.p_change;
      r.alert = s.alert;
      if (reason.has_value()) {
        r.alert_reason = std::move(reason);
      } else if (s.alert) {
        r.alert_reason = alert_reason_text("scripted", s.p_change, d.state.alert_gate.policy.threshold);
      }
      return r;
    }
  };

  LateDataPolicy policy_;
};

}  // namespace lunor::testing
