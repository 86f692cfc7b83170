// Release of the interpreter lock around engine work. The guard takes the lock
// back on every way out of its scope, exceptions included, so nothing that
// follows it runs without the lock.
#pragma once

#include "py_ref.hpp"

namespace lunor::py {

class InterpreterLockRelease {
 public:
  InterpreterLockRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~InterpreterLockRelease() { PyEval_RestoreThread(state_); }
  InterpreterLockRelease(const InterpreterLockRelease&) = delete;
  InterpreterLockRelease& operator=(const InterpreterLockRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` without the interpreter lock and returns its value with the lock
// held again. `work` must not touch any Python object.
template <class F>
decltype(auto) run_without_interpreter_lock(F&& work) {
  InterpreterLockRelease release;
  return std::forward<F>(work)();
}

}  // namespace lunor::py
