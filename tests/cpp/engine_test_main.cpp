// The main of the engine's test programs. The step clocks of the test thread
// read a time that never moves: a search then reads its clock where its work
// alone says, and a descheduled step on a busy machine never turns into a
// check that the test did not plan for. Tests of the clock's timing install
// a ManualTime of their own.
#include <gtest/gtest.h>

#include "core/execution_context.hpp"
#include "core/manual_time.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  lunor::testing::ManualTime held;
  const lunor::ScopedTimeSource scope(held);
  return RUN_ALL_TESTS();
}
