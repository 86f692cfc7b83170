// Stand-ins for the environment's interrupt poll (the binding's Ctrl-C check).
#pragma once

#include <cstdint>

#include "core/execution_context.hpp"

namespace lunor::testing {

// Answers a fixed verdict, a pending interrupt or none, and counts how often
// it is asked.
struct CountingPoll : InterruptPoll {
  explicit CountingPoll(bool pending) : verdict(pending) {}
  bool interrupted() override {
    ++asked;
    return verdict;
  }
  bool verdict;
  std::uint64_t asked = 0;
};

}  // namespace lunor::testing
