// A pending interrupt reaches every preprocessing step: each asks the
// installed poll a piece at a time, so on a long column it ends Cancelled
// before it finishes, and a quiet poll changes nothing it computes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/counting_poll.hpp"
#include "core/execution_context.hpp"
#include "preprocess/preprocess.hpp"
#include "preprocess/steps.hpp"
#include "support.hpp"

using namespace lunor;
using lunor::testing::CountingPoll;
using lunor::testing::kNeverFires;
using lunor::testing::same_cells;

namespace {

// Several pieces of every pass over a column.
constexpr std::uint64_t kRows = 5 * kPassPiece;
constexpr std::uint64_t kDims = 2;

std::vector<double> noise(std::uint64_t cells) {
  std::mt19937_64 g(23);
  std::normal_distribution<double> dist(1.0, 4.0);
  std::vector<double> x(cells);
  for (double& v : x) v = dist(g);
  return x;
}

struct StepCase {
  std::string name;
  std::uint64_t rows;
  std::function<Result<StepReport>(std::vector<double>&, std::uint64_t, PassPoll&)> run;
};

std::vector<StepCase> steps() {
  using namespace preprocess_steps;
  return {
      {"detrend linear", kRows,
       [](auto& v, auto n, auto& poll) { return detrend(v, n, kDims, DetrendLinear{}, poll); }},
      {"detrend polynomial", kRows,
       [](auto& v, auto n, auto& poll) { return detrend(v, n, kDims, DetrendPolynomial{3}, poll); }},
      {"differencing", kRows,
       [](auto& v, auto n, auto& poll) { return deseasonalize(v, n, kDims, DeseasonalizeDifferencing{7}, poll); }},
      {"stl_like", kRows,
       [](auto& v, auto n, auto& poll) { return deseasonalize(v, n, kDims, DeseasonalizeStlLike{7}, poll); }},
      // Each moving average costs the rows times the window: few rows are
      // many pieces of work.
      {"stl_like, long period", 8000,
       [](auto& v, auto n, auto& poll) { return deseasonalize(v, n, kDims, DeseasonalizeStlLike{1000}, poll); }},
      {"winsorize", kRows,
       [](auto& v, auto n, auto& poll) { return winsorize(v, n, kDims, WinsorizeConfig{0.01, 0.99}, poll); }},
      {"robust_scale", kRows,
       [](auto& v, auto n, auto& poll) { return robust_scale(v, n, kDims, RobustScaleConfig{1e-9, 1.4826}, poll); }},
  };
}

}  // namespace

TEST(PreprocessPoll, EveryStepStopsAtAPendingInterrupt) {
  for (const StepCase& step : steps()) {
    SCOPED_TRACE(step.name);
    std::vector<double> values = noise(step.rows * kDims);
    // Asked once and answering no, then yes: the step stops at its second
    // question, so it asked more than once and did not run to its end.
    CountingPoll interrupt(2);
    const ScopedInterruptPoll installed(interrupt);
    PassPoll poll;
    const Result<StepReport> r = step.run(values, step.rows, poll);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(interrupt.asked, 2u);
  }
}

TEST(PreprocessPoll, AQuietPollIsAskedAndChangesNothing) {
  for (const StepCase& step : steps()) {
    SCOPED_TRACE(step.name);
    std::vector<double> alone = noise(step.rows * kDims);
    std::vector<double> asked = alone;
    PassPoll none;
    const Result<StepReport> want = step.run(alone, step.rows, none);
    ASSERT_TRUE(want.ok()) << want.error().display();
    CountingPoll quiet(kNeverFires);
    const ScopedInterruptPoll installed(quiet);
    PassPoll poll;
    const Result<StepReport> got = step.run(asked, step.rows, poll);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_GT(quiet.asked, 2u);
    EXPECT_EQ(got->params, want->params);
    EXPECT_TRUE(same_cells(asked, alone));
  }
}

TEST(PreprocessPoll, FlatteningAndTheSharedRoutinesStopAtAPendingInterrupt) {
  const std::vector<double> cells = noise(kRows * kDims);
  const std::vector<std::function<Status()>> passes = {
      [&]() -> Status {
        // No step: the copy of the input alone.
        const lunor::testing::Stored s = lunor::testing::store(cells, kRows, kDims, lunor::testing::Layout::F);
        LUNOR_ASSIGN(const TimeSeriesView view, lunor::testing::view_of(s, kRows, kDims));
        LUNOR_ASSIGN(const PreprocessPipeline none, PreprocessPipeline::create(PreprocessConfig{}));
        Result<PreprocessedSeries> copied = none.apply(view);
        if (!copied.ok()) return std::move(copied).error();
        return {};
      },
      [&]() -> Status {
        LUNOR_ASSIGN(const auto m, median_of_slice(cells));
        return m ? Status() : LunorError::invalid_input("no median");
      },
      [&]() -> Status {
        LUNOR_ASSIGN(const auto avg, centered_moving_average_ignore_nan(std::span(cells).first(20000), 999));
        return avg.empty() ? LunorError::invalid_input("no average") : Status();
      },
  };
  for (std::size_t i = 0; i < passes.size(); ++i) {
    SCOPED_TRACE(i);
    CountingPoll interrupt(2);
    const ScopedInterruptPoll installed(interrupt);
    const Status s = passes[i]();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(interrupt.asked, 2u);
  }
}
