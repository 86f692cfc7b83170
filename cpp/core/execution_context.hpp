// The per-run companion of every detector call: budgets, cancellation,
// progress and telemetry. It owns nothing; every reference outlives the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/constraints.hpp"
#include "core/error.hpp"
#include "core/repro.hpp"

namespace lunor {

enum class BudgetMode : std::uint8_t { HardFail, SoftDegrade };

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(float fraction) = 0;
};

class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void record(std::string_view key, double value) = 0;
};

// A shared flag that another thread may set; reads take no lock.
class CancelToken {
 public:
  void cancel() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const noexcept { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

// A question the environment of a run adds to the run's cancellation checks:
// the Python binding asks whether Ctrl-C was pressed while a detection runs
// without the interpreter lock (and while it reads a long input). Answering
// true ends the run with Cancelled.
// It is asked often (about every millisecond of work), so an implementation
// that is not cheap must pace itself.
class InterruptPoll {
 public:
  virtual ~InterruptPoll() = default;
  virtual bool interrupted() = 0;
};

// Installs a poll for the calling thread while the scope lives; every
// ExecutionContext built on the thread meanwhile takes it up. The binding
// installs one where it releases the interpreter lock, so that no entry
// point between it and the detectors has to pass it on.
class ScopedInterruptPoll {
 public:
  explicit ScopedInterruptPoll(InterruptPoll& poll) noexcept;
  ~ScopedInterruptPoll();
  ScopedInterruptPoll(const ScopedInterruptPoll&) = delete;
  ScopedInterruptPoll& operator=(const ScopedInterruptPoll&) = delete;

 private:
  InterruptPoll* previous_;
};

// The calling thread's installed poll, or null.
InterruptPoll* current_interrupt_poll() noexcept;

// Where the StepClocks of a thread read the time: the monotonic clock, or
// the source installed for the thread meanwhile. Tests install a source they
// can hold still or move by hand, so that where a search reads its clock and
// what it finds due follow from its work alone and not from the machine's
// load.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Instant now() noexcept = 0;
};

// Installs a time source for the StepClocks of the calling thread while the
// scope lives. The time budget and the reported latencies keep the
// monotonic clock: they measure real time.
class ScopedTimeSource {
 public:
  explicit ScopedTimeSource(TimeSource& source) noexcept;
  ~ScopedTimeSource();
  ScopedTimeSource(const ScopedTimeSource&) = delete;
  ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;

 private:
  TimeSource* previous_;
};

// A StepClock's reading: the installed source's time, or the monotonic clock.
Instant step_clock_now() noexcept;

// Keeps the runtime checks of a search timely when its steps are expensive.
// The searches check cancellation and the time budget every so many steps
// (targets, iterations), which suits cheap steps only: a thousand steps of a
// costly model can take minutes. A search reports each finished step (one
// batch of evaluations) here, with its weight: the work it did, in units of
// about one cost evaluation from prefix sums (an L1 evaluation weighs as
// many units as it reads values). The clock is read once the weight since
// the last reading reaches a stride that doubles while readings come less
// than a millisecond apart (about once per millisecond of work), and after
// every step once steps take longer than a millisecond each. Counting weight
// rather than steps keeps the readings timely when cheap steps give way to
// heavy ones: a step heavier than the stride is followed by a reading.
class StepClock {
 public:
  enum class Due : std::uint8_t {
    Nothing,  // the clock was not read
    Poll,     // the clock was read: only the environment's poll is due
    Checks,   // the steps since the last reading took over 1 ms each:
              // cancellation and the time budget are due now
  };

  StepClock() noexcept : last_(step_clock_now()) {}

  // A weight of 0 counts as 1.
  Due step_done(std::uint64_t weight = 1) noexcept {
    ++steps_;
    if (weight < countdown_) [[likely]] {
      countdown_ -= weight == 0 ? 1 : weight;
      return Due::Nothing;
    }
    return read();
  }

 private:
  Due read() noexcept;

  Instant last_;
  std::uint64_t steps_ = 0;
  std::uint64_t stride_ = 1;
  std::uint64_t countdown_ = 1;
};

// The thread's installed poll, asked over a long pass that is no step of a
// search: the preparation before a search (a cost model's cache, the listing
// of candidates, the check of the values) would otherwise keep a pending
// Ctrl-C waiting for seconds. The pass reports each piece of its work, in
// items of about one StepClock unit each, and the poll is asked whenever the
// clock is read, at the cadence of the searches. Without an installed poll
// nothing is read.
class PassPoll {
 public:
  PassPoll() noexcept : poll_(current_interrupt_poll()) {}

  // After a piece of `items` items: Cancelled when the poll reports an
  // interrupt.
  Status piece_done(std::uint64_t items) {
    if (poll_ == nullptr || clock_.step_done(items) == StepClock::Due::Nothing) [[likely]] return {};
    if (poll_->interrupted()) return LunorError::cancelled();
    return {};
  }

 private:
  InterruptPoll* poll_;
  StepClock clock_;
};

// Items per piece of a pass over a whole series or table: well below a
// millisecond of work, and enough for the piece's loop to run at full speed.
inline constexpr std::uint64_t kPassPiece = std::uint64_t{1} << 16;

// Runs `body(first, last)` over [0, count) in pieces of `piece` items (at
// least 1), each followed by `pause(items)`; the first error of either (a
// body may answer a Status) ends the pass with it.
template <class Body, class Pause>
Status run_in_pieces(std::uint64_t count, std::uint64_t piece, Body&& body, Pause&& pause) {
  if (piece == 0) piece = 1;
  for (std::uint64_t first = 0; first < count; first += piece) {
    const std::uint64_t last = count - first < piece ? count : first + piece;
    if constexpr (std::is_same_v<decltype(body(first, last)), Status>) {
      LUNOR_TRY(body(first, last));
    } else {
      body(first, last);
    }
    LUNOR_TRY(pause(last - first));
  }
  return {};
}

// The same in pieces of kPassPiece items, asking `poll` after each.
template <class Body>
Status run_in_pieces(std::uint64_t count, PassPoll& poll, Body&& body) {
  return run_in_pieces(count, kPassPiece, std::forward<Body>(body),
                       [&](std::uint64_t items) { return poll.piece_done(items); });
}

// The same over `rows` rows of `width` items each, in pieces of about
// kPassPiece items (at least one row).
template <class Body>
Status run_rows_in_pieces(std::uint64_t rows, std::uint64_t width, PassPoll& poll, Body&& body) {
  const std::uint64_t piece = width == 0 || width >= kPassPiece ? 1 : kPassPiece / width;
  // done * width is at most kPassPiece, or width itself for single rows.
  return run_in_pieces(rows, piece, std::forward<Body>(body),
                       [&](std::uint64_t done) { return poll.piece_done(done * (width == 0 ? 1 : width)); });
}

// Grows `list` by `count` items with run_in_pieces: each piece is added
// (value-initialised, as resize does) and then handed to `body(first, last)`
// with indexes into the list, so that even the first writing of a long list
// comes in pieces.
template <class T, class Body>
Status grow_in_pieces(std::vector<T>& list, std::uint64_t count, PassPoll& poll, Body&& body) {
  const std::size_t base = list.size();
  list.reserve(base + count);
  return run_in_pieces(count, poll, [&](std::uint64_t first, std::uint64_t last) {
    list.resize(base + last);
    return body(base + first, base + last);
  });
}

struct ExecutionContext {
  ProgressSink* progress = nullptr;
  TelemetrySink* telemetry = nullptr;
  const CancelToken* cancel = nullptr;
  const Constraints* constraints = nullptr;
  ReproMode repro_mode = ReproMode::Balanced;
  BudgetMode budget_mode = BudgetMode::HardFail;
  // Asked at every cancellation check and at the clock readings of a
  // StepClock; the thread's installed poll unless set otherwise.
  InterruptPoll* interrupt = current_interrupt_poll();

  ExecutionContext(const Constraints& c, ReproMode repro, BudgetMode budget)
      : constraints(&c), repro_mode(repro), budget_mode(budget) {}

  void record_scalar(std::string_view key, double value) const;
  Status check_cancelled() const;
  void report_progress(float fraction) const;
  // true when the budget is exceeded under SoftDegrade.
  Result<bool> check_time_budget(Instant start) const;
  Status check_cancelled_every(std::uint64_t iteration, std::uint64_t period) const;
  Result<bool> check_cost_eval_budget(std::uint64_t used) const;
  // After a step of a search that did `weight` units of work (see
  // StepClock): whatever `clock` finds due. The time budget
  // answers as check_time_budget does (true when exceeded under SoftDegrade).
  Result<bool> check_after_step(StepClock& clock, Instant start, std::uint64_t weight = 1) const {
    const StepClock::Due due = clock.step_done(weight);
    if (due == StepClock::Due::Nothing) [[likely]] return false;
    return run_due_checks(due, start);
  }

 private:
  Result<bool> run_due_checks(StepClock::Due due, Instant start) const;
};

// Whole milliseconds elapsed since `start`, rounded down, never overflowing.
std::uint64_t elapsed_ms_since(Instant start, Instant now);

inline constexpr const char* kSoftDegradeWarning =
    "budget exceeded under SoftDegrade mode; run continued without algorithm fallback";

}  // namespace lunor
