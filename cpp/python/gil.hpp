// Release of the interpreter lock around engine work. The guard takes the lock
// back on every way out of its scope, exceptions included, so nothing that
// follows it runs without the lock.
#pragma once

#include <chrono>

#include "core/execution_context.hpp"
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

// Lets Ctrl-C stop engine work that runs without the lock. Python runs its
// signal handlers only with the lock held, so while a detection runs, its
// cancellation checks ask here: at most every 50 ms the lock is taken back
// briefly and the pending handlers run. When one raises (KeyboardInterrupt
// for Ctrl-C), its exception is kept and the run is cancelled; the caller
// raises that exception instead of a cancellation error. Handlers run on
// the main thread only, so work on other threads is never interrupted.
class SignalPoll final : public InterruptPoll {
 public:
  SignalPoll() noexcept : last_(std::chrono::steady_clock::now()) {}

  // Called on the working thread, without the lock, or with it held while
  // the input is read (the lock is then taken again on top of itself).
  bool interrupted() override {
    if (raised_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return false;
    last_ = now;
    const PyGILState_STATE held = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) {
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      type_ = PyRef(type);
      value_ = PyRef(value);
      traceback_ = PyRef(traceback);
      raised_ = true;
    }
    PyGILState_Release(held);
    return raised_;
  }

  // Lock held: sets the kept exception as the current error and answers
  // true, or answers false when no handler raised.
  bool restore_raised() noexcept {
    if (!raised_) return false;
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    raised_ = false;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point last_;
  bool raised_ = false;
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// run_without_interpreter_lock with `poll` asked by every cancellation check
// made on this thread meanwhile.
template <class F>
decltype(auto) run_interruptible_without_interpreter_lock(SignalPoll& poll, F&& work) {
  const ScopedInterruptPoll installed(poll);
  InterpreterLockRelease release;
  return std::forward<F>(work)();
}

}  // namespace lunor::py
