// A time source for the step clocks that moves only as a test says.
#pragma once

#include <chrono>

#include "core/execution_context.hpp"

namespace lunor::testing {

// Answers `at`, then moves it on by `per_reading`: held still by default, so
// every reading of a step clock finds the steps quick.
struct ManualTime final : TimeSource {
  Instant now() noexcept override {
    const Instant t = at;
    at += per_reading;
    return t;
  }
  Instant at{};
  std::chrono::nanoseconds per_reading{0};
};

}  // namespace lunor::testing
