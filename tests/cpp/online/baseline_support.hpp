// Shared helpers of the CUSUM and Page-Hinkley tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/constraints.hpp"
#include "core/execution_context.hpp"
#include "online/baseline.hpp"

namespace lunor::testing {

// The policy the Python classes give both detectors.
inline AlertPolicy baseline_policy() { return AlertPolicy{1.0, 0.0, 0, 0}; }

inline CusumConfig cusum_config(double drift, double threshold, double target_mean,
                                LateDataPolicy late = LateDataPolicy{}, AlertPolicy alert = baseline_policy()) {
  // CusumConfig takes alert before late, the reverse of this helper's parameter order.
  return CusumConfig{drift, threshold, target_mean, alert, late};
}

inline PageHinkleyConfig page_hinkley_config(double delta, double threshold, double initial_mean,
                                             LateDataPolicy late = LateDataPolicy{},
                                             AlertPolicy alert = baseline_policy()) {
  // PageHinkleyConfig likewise takes alert before late.
  return PageHinkleyConfig{delta, threshold, initial_mean, alert, late};
}

template <class Detector, class Config>
Detector make_detector(const Config& config) {
  auto d = Detector::create(config);
  // A creation failure is reported non-fatally with its message, so the test output names the
  // cause.
  if (!d.ok()) ADD_FAILURE() << d.error().display();
  return std::move(d).value();
}

// An execution context with its own constraints and cancellation flag.
struct Context {
  // Declared before ctx, so it is constructed before ctx receives it in the member initializer.
  Constraints constraints;
  CancelToken cancel;
  ExecutionContext ctx;

  explicit Context(std::optional<std::uint64_t> max_cost_evals = std::nullopt,
                   BudgetMode mode = BudgetMode::HardFail)
      : ctx(constraints, ReproMode::Balanced, mode) {
    constraints.max_cost_evals = max_cost_evals;
    // ctx.cancel points at this object's own token, which is why copying is deleted: a copy would
    // keep pointing at the original's token.
    ctx.cancel = &cancel;
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

template <class Detector>
Result<OnlineStepResult> step(Detector& d, double x, std::optional<std::int64_t> t_ns = std::nullopt) {
  // One context with no budget, built once per Detector type and shared by every call of this
  // overload.
  static const Context plain;
  // The detector receives a single-value row as a span of length one.
  const double row[1] = {x};
  return d.update(std::span<const double>(row, 1), t_ns, plain.ctx);
}

template <class Detector>
Result<OnlineStepResult> step(Detector& d, const Context& c, double x,
                              std::optional<std::int64_t> t_ns = std::nullopt) {
  const double row[1] = {x};
  return d.update(std::span<const double>(row, 1), t_ns, c.ctx);
}

}  // namespace lunor::testing
