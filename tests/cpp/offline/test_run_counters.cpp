// The one checked increment every detector's work counters go through.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "offline/run_counters.hpp"

using namespace lunor;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RunCounters, IncrementFailsAtTheLargestValueAndKeepsIt) {
  // Starting one below the largest value lets the first increment reach the largest value
  // successfully.
  std::uint64_t c = kMax - 1;
  ASSERT_TRUE(checked_counter_increment(c, "iteration").ok());
  EXPECT_EQ(c, kMax);
  // At the largest value, the increment refuses instead of wrapping to zero. The error names the
  // counter passed in, and c is left unchanged at the largest value.
  const Status st = checked_counter_increment(c, "iteration");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), LunorError::resource_limit("iteration counter overflow"));
  EXPECT_EQ(c, kMax);
}

}  // namespace
