/*
 * Checks that run_without_interpreter_lock gives the lock back both on return and on throw. It
 * also checks that BorrowFlag's shared and exclusive holds refuse conflicting holds at once with a
 * RuntimeError, and free the flag when they go out of scope, also when the body of boundary fails.
 */
#include <gtest/gtest.h>

#include "borrow.hpp"
#include "error_map.hpp"
#include "gil.hpp"
#include "harness.hpp"

using namespace lunor;
using namespace lunor::py;
using namespace lunor::py::testing;

TEST(InterpreterLock, TakenBackWhenTheWorkThrows) {
  PyThreadState* before = PyGILState_GetThisThreadState();
  PyObject* r = boundary(
      []() -> PyObject* {
        // The throw leaves run_without_interpreter_lock while the lock is released; boundary can
        // only set the exception if the lock is taken back during unwinding.
        run_without_interpreter_lock([]() -> int { invariant_failure("failed without the lock"); });
        return nullptr;
      },
      static_cast<PyObject*>(nullptr));
  EXPECT_EQ(r, nullptr);
  // The exception could only be set because the lock was held again.
  auto raised = take_error();
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->message, "failed without the lock");
  EXPECT_EQ(PyThreadState_Get(), before);
}

TEST(InterpreterLock, ReturnsTheWorksValue) {
  EXPECT_EQ(run_without_interpreter_lock([] { return 41 + 1; }), 42);
  PyRef still_usable(PyLong_FromLong(1));
  EXPECT_TRUE(still_usable);
}

TEST(BorrowFlag, ConflictsFailAtOnceWithTheirMessages) {
  BorrowFlag flag;
  {
    auto exclusive = ExclusiveHold::acquire(flag);
    ASSERT_TRUE(exclusive);
    EXPECT_FALSE(SharedHold::acquire(flag));
    auto e = take_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type.get(), PyExc_RuntimeError);
    EXPECT_EQ(e->message, "Already mutably borrowed");
    EXPECT_FALSE(ExclusiveHold::acquire(flag));
    e = take_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "Already borrowed");
  }
  {
    auto a = SharedHold::acquire(flag);
    auto b = SharedHold::acquire(flag);  // shared holds coexist
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(ExclusiveHold::acquire(flag));
    auto e = take_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "Already borrowed");
    // With b still held the flag stays borrowed; it becomes free only when b leaves scope.
    a.reset();
    EXPECT_FALSE(flag.is_free());
  }
  EXPECT_TRUE(flag.is_free());
}

TEST(BorrowFlag, HoldReleasedWhenTheCallFails) {
  BorrowFlag flag;
  boundary(
      [&]() -> int {
        auto hold = ExclusiveHold::acquire(flag);
        run_without_interpreter_lock([]() -> int { throw std::bad_alloc(); });
        return 0;
      },
      -1);
  auto e = take_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type.get(), PyExc_MemoryError);
  // hold's destructor runs during unwinding, before boundary turns bad_alloc into MemoryError.
  EXPECT_TRUE(flag.is_free());
}
