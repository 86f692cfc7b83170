// An interrupt poll for tests: counts the questions and answers true from a
// given one on.
#pragma once

#include <cstdint>

#include "core/execution_context.hpp"

namespace lunor::testing {

// fires_at of a poll that never reports an interrupt (1 reports one from
// the first question on).
inline constexpr std::uint64_t kNeverFires = UINT64_MAX;

struct CountingPoll final : InterruptPoll {
  explicit CountingPoll(std::uint64_t fires_at) : fires_at(fires_at) {}
  bool interrupted() override { return ++asked >= fires_at; }
  std::uint64_t fires_at;
  std::uint64_t asked = 0;
};

}  // namespace lunor::testing
