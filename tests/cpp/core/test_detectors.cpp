/*
 * Checks the helpers that feed a TimeSeriesView to an online detector row by row, using
 * SumDetector, a running-sum detector whose refusals and cancellation point each case can choose.
 * update_many must match single update calls, stop at the first failure without undoing the rows
 * already applied, and stamp each row from the view's time index. update_rows must poll for
 * interrupts between rows, at a paced rate, and hand the detector no poll of its own.
 * extract_step_f64 is checked on three memory layouts and on widening f32 storage, and
 * uniform_timestamp on its separate overflow failures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/counting_poll.hpp"
#include "core/detectors.hpp"
#include "core/text.hpp"

using namespace lunor;

namespace {

// Used as a start time or step that overflows int64 as soon as anything is added to it.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// A running-sum detector: refuses rows wider than 1 and values above 100,
// records the stamps it is handed, and can raise a cancellation flag after a
// given number of applied rows (as another thread would).
class SumDetector {
 public:
  // Compared with the defaulted operator== so a batch run and a run of single updates can be
  // checked for identical sums, counts and stamps.
  struct State {
    std::uint64_t applied = 0;
    double sum = 0.0;
    std::vector<std::optional<std::int64_t>> stamps;
    friend bool operator==(const State&, const State&) = default;
  };

  // Both refusals return before any state changes, so a refused row is never counted in applied.
  // step.t is the zero-based index of the row just applied, and run_length_mean carries the
  // running sum so equal steps imply equal sums.
  Result<OnlineStepResult> update(std::span<const double> row, std::optional<std::int64_t> t_ns,
                                  const ExecutionContext& ctx) {
    // Records whether the context handed to update carries a poll. The interrupt test sets a poll
    // on its own context and still expects this to stay false.
    if (ctx.interrupt != nullptr) saw_interrupt_poll = true;
    if (row.size() != 1) {
      return LunorError::invalid_input(
          text::format("Sum currently supports univariate updates only; got d={} (expected 1)", row.size()));
    }
    if (row[0] > 100.0) return LunorError::invalid_input("Sum refuses values above 100");
    state_.sum += row[0];
    state_.stamps.push_back(t_ns);
    ++state_.applied;
    // Raised after the count is incremented, so cancel_after = 3 raises the flag once the third
    // row is applied; the batch then sees it before the fourth row and stops with 3 rows applied.
    // cancel_target must be non-null whenever cancel_after is set.
    if (cancel_after && state_.applied == *cancel_after) cancel_target->cancel();
    OnlineStepResult step;
    step.t = state_.applied - 1;
    step.run_length_mean = state_.sum;
    return step;
  }
  void reset() { state_ = State{}; }
  State save_state() const { return state_; }
  void load_state(const State& s) { state_ = s; }

  std::optional<std::uint64_t> cancel_after;
  CancelToken* cancel_target = nullptr;
  bool saw_interrupt_poll = false;

 private:
  State state_;
};

// Checked at compile time, so a change to SumDetector's members that breaks the OnlineDetector
// concept fails the build instead of a test.
static_assert(OnlineDetector<SumDetector>);

struct ToyResult {};
// Models OfflineDetectorOf for ToyResult but not for int, which shows the concept ties a detector
// to the exact result type detect returns.
struct ToyOffline {
  Result<ToyResult> detect(const TimeSeriesView&, const ExecutionContext&) const { return ToyResult{}; }
};
static_assert(OfflineDetectorOf<ToyOffline, ToyResult>);
static_assert(!OfflineDetectorOf<ToyOffline, int>);

// constraints is declared before ctx, so it is constructed before ctx is initialised from it.
struct Fixture {
  Constraints constraints;
  ExecutionContext ctx{constraints, ReproMode::Balanced, BudgetMode::HardFail};
};

// Builds an f64 view that refuses missing values. A failed build is reported with its message
// through EXPECT_TRUE.
TimeSeriesView view_of(const std::vector<double>& xs, std::uint64_t n, std::uint64_t d,
                       MemoryLayout layout = CContiguous{}, TimeIndex time = TimeIndexNone{}) {
  auto v = TimeSeriesView::from_f64(xs, n, d, layout, std::nullopt, time, MissingPolicy::Error);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
  return std::move(v).value();
}

}  // namespace

// Without a time index every stamp is nullopt on both paths, so the final State comparison also
// covers the stamps.
TEST(UpdateMany, RunsEveryRowLikeSingleUpdates) {
  Fixture f;
  const std::vector<double> xs = {1, 2, 3, 4, 5};
  SumDetector batch;
  auto out = update_many(batch, view_of(xs, 5, 1), f.ctx);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 5u);
  SumDetector single;
  for (std::size_t t = 0; t < xs.size(); ++t) {
    auto step = single.update(std::span<const double>(&xs[t], 1), std::nullopt, f.ctx);
    ASSERT_TRUE(step.ok());
    EXPECT_EQ((*out)[t], *step);
    EXPECT_EQ((*out)[t].t, t);
  }
  EXPECT_EQ(batch.save_state(), single.save_state());
}

TEST(UpdateMany, FailuresEndTheBatchWithoutRollback) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::uint64_t n;
    std::uint64_t d;
    MemoryLayout layout;
    TimeIndex time;
    bool cancel_before;
    std::optional<std::uint64_t> cancel_after;
    LunorError error;
    std::uint64_t rows_applied;
  };
  // Traces of rows_applied: {1,2,3,500,5} applies rows 0 to 2 and refuses 500 at row 3, leaving 3.
  // A uniform index starting at kI64Max stamps row 0 and overflows at row 1, leaving 1.
  // Strided{-1,1} reads index 0 at row 0 and -1 at row 1, leaving 1. Strided{2,1} over three
  // values reads index 2 at row 1 and index 4 at row 2, leaving 2. The two-column row is refused
  // by the detector at row 0.
  const std::vector<Case> cases = {
      {"already cancelled", {1, 2, 3}, 3, 1, CContiguous{}, TimeIndexNone{}, true, std::nullopt,
       LunorError::cancelled(), 0},
      {"cancelled between rows", {1, 2, 3, 4, 5}, 5, 1, CContiguous{}, TimeIndexNone{}, false, 3,
       LunorError::cancelled(), 3},
      {"two columns", {1, 2, 3, 4}, 2, 2, CContiguous{}, TimeIndexNone{}, false, std::nullopt,
       LunorError::invalid_input("Sum currently supports univariate updates only; got d=2 (expected 1)"), 0},
      {"row 3 refused", {1, 2, 3, 500, 5}, 5, 1, CContiguous{}, TimeIndexNone{}, false, std::nullopt,
       LunorError::invalid_input("Sum refuses values above 100"), 3},
      {"uniform stamp overflows at row 1", {1, 2, 3}, 3, 1, CContiguous{}, TimeIndexUniform{kI64Max, 1}, false,
       std::nullopt, LunorError::invalid_input("uniform timestamp overflow: t0_ns=9223372036854775807, delta=1"), 1},
      {"strided row 1 negative", {1, 2, 3}, 3, 1, Strided{-1, 1}, TimeIndexNone{}, false, std::nullopt,
       LunorError::invalid_input("strided index negative at t=1, j=0: idx=-1"), 1},
      {"strided row 2 out of bounds", {1, 2, 3}, 3, 1, Strided{2, 1}, TimeIndexNone{}, false, std::nullopt,
       LunorError::invalid_input("strided index out of bounds at t=2, j=0: idx=4, len=3"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    CancelToken token;
    f.ctx.cancel = &token;
    if (c.cancel_before) token.cancel();
    SumDetector det;
    det.cancel_after = c.cancel_after;
    det.cancel_target = &token;
    // The detector keeps whatever rows it applied before the failure, so its applied count, not
    // the output, shows where the batch stopped.
    auto out = update_many(det, view_of(c.values, c.n, c.d, c.layout, c.time), f.ctx);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(det.save_state().applied, c.rows_applied);
  }
}

TEST(UpdateMany, InterruptPollIsAskedBetweenRowsOnly) {
  const std::vector<double> xs(2000, 1.0);
  // Three poll schedules: an interrupt on the first question, one on the third, and never.
  for (const std::uint64_t fires_at : {std::uint64_t{1}, std::uint64_t{3}, UINT64_MAX}) {
    SCOPED_TRACE(fires_at);
    Fixture f;
    lunor::testing::CountingPoll poll(fires_at);
    f.ctx.interrupt = &poll;
    SumDetector det;
    std::vector<OnlineStepResult> out;
    // Every applied row yields exactly one output, so out.size() must equal the detector's count
    // whether the run finished or stopped.
    const Status status = update_rows(det, view_of(xs, xs.size(), 1), 0, xs.size(), f.ctx, out);
    EXPECT_FALSE(det.saw_interrupt_poll);
    EXPECT_EQ(det.save_state().applied, out.size());
    if (fires_at == UINT64_MAX) {
      EXPECT_TRUE(status.ok());
      EXPECT_EQ(out.size(), xs.size());
      EXPECT_GE(poll.asked, 1u);
      // Paced: not once per row.
      EXPECT_LT(poll.asked, xs.size());
    } else {
      // A poll that fires is reported as cancellation. Asked exactly fires_at times, it is not
      // asked again once it fires, and fewer than all 2000 rows are applied.
      EXPECT_EQ(status.error(), LunorError::cancelled());
      EXPECT_EQ(poll.asked, fires_at);
      EXPECT_LT(out.size(), xs.size());
    }
  }
}

TEST(UpdateMany, StampsFromTheTimeIndex) {
  const std::vector<double> xs = {1, 2, 3};
  static const std::vector<std::int64_t> explicit_stamps = {50, -7, 20};
  using Stamps = std::vector<std::optional<std::int64_t>>;
  struct Case {
    const char* name;
    TimeIndex time;
    Stamps want;
  };
  // Uniform stamps are t0 + t * dt, so {100, 10} gives 100, 110 and 120. Explicit stamps are
  // handed through in row order even when they go back in time.
  const std::vector<Case> cases = {
      {"none", TimeIndexNone{}, {std::nullopt, std::nullopt, std::nullopt}},
      {"uniform", TimeIndexUniform{100, 10}, {100, 110, 120}},
      {"explicit, any order", TimeIndexExplicit{explicit_stamps}, {50, -7, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SumDetector det;
    auto out = update_many(det, view_of(xs, 3, 1, CContiguous{}, c.time), f.ctx);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(det.save_state().stamps, c.want);
  }
}

// With storage 1..6, n=3 and d=2, row 1 reads {2, 5} in FContiguous and Strided{1,3}, where the
// index is t + 3j, and reads {3, 4} in CContiguous, where the index is 2t + j.
TEST(UpdateMany, LayoutsAndWidening) {
  // Strided {1, n} reads the storage like FContiguous.
  const std::vector<double> storage = {1, 2, 3, 4, 5, 6};
  const auto f_view = view_of(storage, 3, 2, FContiguous{});
  const auto s_view = view_of(storage, 3, 2, Strided{1, 3});
  const auto c_view = view_of(storage, 3, 2, CContiguous{});
  for (std::uint64_t t = 0; t < 3; ++t) {
    EXPECT_EQ(*extract_step_f64(f_view, t), (std::vector<double>{storage[t], storage[t + 3]}));
    EXPECT_EQ(*extract_step_f64(s_view, t), *extract_step_f64(f_view, t));
    EXPECT_EQ(*extract_step_f64(c_view, t), (std::vector<double>{storage[2 * t], storage[2 * t + 1]}));
  }
  // The f32 values are widened to double. The sum must equal the widened 0.1f, not 0.1, and 1e30f,
  // being above 100, is refused at row 1, so only row 0 is summed.
  const std::vector<float> narrow = {0.1f, 1e30f, -2.5f};
  auto v32 = TimeSeriesView::create(SeriesValues::f32(narrow), 3, 1, CContiguous{}, std::nullopt, TimeIndexNone{},
                                    MissingPolicy::Error);
  ASSERT_TRUE(v32.ok());
  Fixture f;
  SumDetector det;
  ASSERT_TRUE(update_many(det, *v32, f.ctx).ok() == false);  // 1e30 is refused at row 1
  EXPECT_EQ(det.save_state().sum, static_cast<double>(0.1f));
  EXPECT_EQ(*extract_step_f64(*v32, 1), std::vector<double>{static_cast<double>(1e30f)});
}

TEST(UniformTimestamp, ChecksInOrder) {
  struct Case {
    std::uint64_t t;
    std::int64_t t0;
    std::int64_t dt;
    std::optional<std::int64_t> want;
    const char* error;
  };
  // Traces: t=3, t0=100, dt=10 gives 130 and t=5, t0=-10, dt=3 gives 5. At t=0 the start is
  // returned even when dt=kI64Max. Three messages tell apart the failing stage: t=2^63 not fitting
  // int64, t*dt overflowing (2*kI64Max), and t0 plus the delta overflowing upward from kI64Max or
  // downward from the int64 minimum.
  const std::vector<Case> cases = {
      {3, 100, 10, 130, nullptr},
      {0, kI64Max, kI64Max, kI64Max, nullptr},
      {1, kI64Max, 1, std::nullopt, "uniform timestamp overflow: t0_ns=9223372036854775807, delta=1"},
      {1, 0, kI64Max, kI64Max, nullptr},
      {2, 0, kI64Max, std::nullopt, "uniform timestamp overflow: dt_ns=9223372036854775807, t=2"},
      {std::uint64_t{1} << 63, 0, 1, std::nullopt, "time index overflow: t=9223372036854775808 does not fit into i64"},
      {5, -10, 3, 5, nullptr},
      {1, std::numeric_limits<std::int64_t>::min(), -1, std::nullopt,
       "uniform timestamp overflow: t0_ns=-9223372036854775808, delta=-1"},
  };
  for (const auto& c : cases) {
    auto r = uniform_timestamp(c.t, c.t0, c.dt);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.t;
      EXPECT_EQ(r.error(), LunorError::invalid_input(c.error));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    }
  }
}
