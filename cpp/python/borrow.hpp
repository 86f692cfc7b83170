// The borrow flag of a detector object. A call holds its object shared or
// exclusively for its whole length, also while the interpreter lock is
// released; a conflicting call fails at once instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace lunor::py {

class BorrowFlag {
 public:
  // Without Python: true when the hold was taken.
  bool try_acquire_shared() noexcept {
    std::int64_t cur = state_.load(std::memory_order_relaxed);
    while (cur >= 0) {
      if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  bool try_acquire_exclusive() noexcept {
    std::int64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

  bool is_free() const noexcept { return state_.load(std::memory_order_relaxed) == 0; }

 private:
  static constexpr std::int64_t kExclusive = -1;
  // 0 free, > 0 number of shared holds, -1 held exclusively.
  std::atomic<std::int64_t> state_{0};
};

// A shared hold, released when the guard goes out of scope.
class SharedHold {
 public:
  // Takes a shared hold, or sets RuntimeError "Already mutably borrowed" and
  // returns nullopt. Call with the interpreter lock held.
  static std::optional<SharedHold> acquire(BorrowFlag& flag);
  SharedHold(SharedHold&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;
  SharedHold& operator=(SharedHold&&) = delete;
  ~SharedHold() {
    if (flag_ != nullptr) flag_->release_shared();
  }

 private:
  explicit SharedHold(BorrowFlag* flag) noexcept : flag_(flag) {}
  BorrowFlag* flag_;
};

// An exclusive hold, released when the guard goes out of scope.
class ExclusiveHold {
 public:
  // Takes the exclusive hold, or sets RuntimeError "Already borrowed" and
  // returns nullopt. Call with the interpreter lock held.
  static std::optional<ExclusiveHold> acquire(BorrowFlag& flag);
  ExclusiveHold(ExclusiveHold&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(ExclusiveHold&&) = delete;
  ~ExclusiveHold() {
    if (flag_ != nullptr) flag_->release_exclusive();
  }

 private:
  explicit ExclusiveHold(BorrowFlag* flag) noexcept : flag_(flag) {}
  BorrowFlag* flag_;
};

}  // namespace lunor::py
