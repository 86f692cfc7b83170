/*
 * Turns a failed attempt on the borrow flag into a Python RuntimeError and a nullopt. On success,
 * the returned guard owns the hold and gives it back when it is destroyed.
 */
#include "borrow.hpp"

#include "py_ref.hpp"

namespace lunor::py {

std::optional<SharedHold> SharedHold::acquire(BorrowFlag& flag) {
  if (!flag.try_acquire_shared()) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return std::nullopt;
  }
  return SharedHold(&flag);
}

std::optional<ExclusiveHold> ExclusiveHold::acquire(BorrowFlag& flag) {
  if (!flag.try_acquire_exclusive()) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return std::nullopt;
  }
  return ExclusiveHold(&flag);
}

}  // namespace lunor::py
