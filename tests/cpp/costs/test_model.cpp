/*
 * Checks the cost-model helpers in costs. It covers byte-size planning, where overflow comes back
 * as an empty optional, and the cache policy check that turns a planned size into a Status. It
 * also covers strided index arithmetic with its ordered error messages, cell, row and column reads
 * across storage layouts, and the segment bound guard that throws. Each table-driven test builds
 * all results up front in a vector of cases and then compares them one by one. Failures are tagged
 * with the case name or index so the failing row can be found.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "costs/model.hpp"

using namespace lunor;

namespace {
// Extreme values used to push each size and index product exactly past, or exactly onto, the
// 64-bit limits.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
using OptU64 = std::optional<std::uint64_t>;
}  // namespace

TEST(CostPlanning, PlannedSizes) {
  struct Case {
    const char* name;
    OptU64 got;
    OptU64 want;
  };
  // The prefix size is 8 bytes times (n+1) times d times the number of lists, checked for overflow
  // in that order: n=3, d=2 with two lists gives 8*4*2*2 = 128. Each overflow case trips one step:
  // n = 2^61-1 gives n+1 = 2^61 and 8*2^61 = 2^64, one past the limit, while 2^61-2 yields 2^64-8.
  // Cells take 8*n*d with no +1, so 3x2 is 48. Full covariance with n=2^63-1, d=1 has two terms of
  // 2^63, and their sum overflows before the times 8.
  const std::vector<Case> cases = {
      {"two prefix lists", costs::planned_prefix_bytes(3, 2, 2), 128},
      {"one prefix list", costs::planned_prefix_bytes(3, 2, 1), 64},
      {"three prefix lists", costs::planned_prefix_bytes(3, 2, 3), 192},
      {"n+1 overflows", costs::planned_prefix_bytes(kU64Max, 1, 2), std::nullopt},
      {"times d overflows", costs::planned_prefix_bytes(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1),
       std::nullopt},
      {"times 8 overflows", costs::planned_prefix_bytes((std::uint64_t{1} << 61) - 1, 1, 1), std::nullopt},
      {"times 8 fits", costs::planned_prefix_bytes((std::uint64_t{1} << 61) - 2, 1, 1), kU64Max - 7},
      {"times lists overflows", costs::planned_prefix_bytes((std::uint64_t{1} << 60) - 1, 1, 2), std::nullopt},
      {"times lists fits", costs::planned_prefix_bytes((std::uint64_t{1} << 59) - 1, 1, 2), std::uint64_t{1} << 63},
      {"cells", costs::planned_cells_bytes(3, 2), 48},
      {"cells overflow", costs::planned_cells_bytes(std::uint64_t{1} << 61, 1), std::nullopt},
      // 8 * ((n+1)*d + (n+1)*d(d+1)/2) with n = 3, d = 2: 8 * (8 + 12).
      {"full covariance", costs::planned_full_cov_bytes(3, 2), 160},
      {"full covariance d=1", costs::planned_full_cov_bytes(9, 1), 160},
      {"full covariance d+1 overflows", costs::planned_full_cov_bytes(1, kU64Max), std::nullopt},
      {"full covariance d(d+1) overflows", costs::planned_full_cov_bytes(1, std::uint64_t{1} << 32), std::nullopt},
      {"full covariance (n+1)*(d(d+1)/2) overflows", costs::planned_full_cov_bytes(std::uint64_t{1} << 40, 1 << 20),
       std::nullopt},
      {"full covariance sum overflows", costs::planned_full_cov_bytes((std::uint64_t{1} << 63) - 1, 1), std::nullopt},
      {"full covariance times 8 overflows", costs::planned_full_cov_bytes((std::uint64_t{1} << 60) - 1, 1),
       std::nullopt},
      {"full covariance times 8 fits", costs::planned_full_cov_bytes((std::uint64_t{1} << 59) - 1, 1),
       std::uint64_t{1} << 63},
  };
  // Comparing optionals makes an unexpected value and an unexpected nullopt fail alike.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(CostPlanning, PolicyChecksInOrder) {
  struct Case {
    const char* name;
    OptU64 planned;
    CachePolicy policy;
    std::optional<LunorError> error;
  };
  // The cases show the order of checks. Approximate is rejected even when the size is absent. An
  // absent size then fails under both Full and Budgeted, even with the largest budget. Only a
  // known size is compared with the budget, and equality still passes. The message carries the
  // model and cache names and the n and d given to plan_cache.
  const std::vector<Case> cases = {
      {"approximate wins over an absent size", std::nullopt, CachePolicyApproximate{10, 0.5},
       LunorError::not_supported("CostRank does not support CachePolicy::Approximate")},
      {"absent size under Full", std::nullopt, CachePolicyFull{},
       LunorError::resource_limit("cache size overflow while planning RankCache for n=5, d=7")},
      {"absent size under Budgeted", std::nullopt, CachePolicyBudgeted{kU64Max},
       LunorError::resource_limit("cache size overflow while planning RankCache for n=5, d=7")},
      {"over budget", 1001, CachePolicyBudgeted{1000},
       LunorError::resource_limit("CostRank cache requires 1001 bytes, exceeds budget 1000 bytes")},
      {"equal to budget", 1000, CachePolicyBudgeted{1000}, std::nullopt},
      {"Full sets no limit", kU64Max, CachePolicyFull{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // n=5 and d=7 matter here only because they appear in the overflow message.
    const Status st = costs::plan_cache("CostRank", "RankCache", c.planned, 5, 7, c.policy);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), *c.error);
    } else {
      EXPECT_TRUE(st.ok());
    }
  }
}

TEST(CostReading, StridedIndexChecksInOrder) {
  // 2^63 is the first unsigned value that does not fit in a signed 64-bit index.
  constexpr std::uint64_t kBig = (std::uint64_t{1} << 63);
  struct Case {
    std::uint64_t t;
    std::uint64_t j;
    std::int64_t rs;
    std::int64_t cs;
    std::uint64_t len;
    std::optional<std::uint64_t> index;
    const char* error;
  };
  // The index is t*row_stride + dim*col_stride, checked in this order: t and dim must fit in a
  // signed index, the product and the sum must not overflow, the result must not be negative, and
  // it must be below len. For example, t=1, dim=1 with row_stride at the maximum overflows in the
  // addition. t=2, dim=1 with strides 3 and 4 gives 10, equal to len and so out of bounds, while
  // strides 3 and 3 give 9. t=3, dim=2 with strides -2 and 5 gives -6 + 10 = 4.
  const std::vector<Case> cases = {
      {kBig, kBig, 1, 1, 10, std::nullopt, "strided index overflow: t=9223372036854775808 does not fit into isize"},
      {0, kBig, 1, 1, 10, std::nullopt, "strided index overflow: dim=9223372036854775808 does not fit into isize"},
      {2, 0, kI64Max, 1, 10, std::nullopt,
       "strided index overflow at t=2, dim=0, row_stride=9223372036854775807, col_stride=1"},
      {1, 1, kI64Max, 1, 10, std::nullopt,
       "strided index overflow at t=1, dim=1, row_stride=9223372036854775807, col_stride=1"},
      {1, 0, -3, 1, 10, std::nullopt, "strided index negative at t=1, dim=0: idx=-3"},
      {2, 1, 3, 4, 10, std::nullopt, "strided index out of bounds at t=2, dim=1: idx=10, len=10"},
      {2, 1, 3, 3, 10, 9, nullptr},
      {3, 2, -2, 5, 10, 4, nullptr},
  };
  for (const auto& c : cases) {
    auto r = costs::strided_linear_index(c.t, c.j, c.rs, c.cs, c.len);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      // Every failure is expected to be invalid_input with exactly this text.
      EXPECT_EQ(r.error(), LunorError::invalid_input(c.error));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.index);
    }
  }
}

TEST(CostReading, CellsRowsAndColumnsThroughEveryLayout) {
  // The same 3x2 matrix [[1, 2], [3, 4], [5, 6]] stored three ways.
  const std::vector<double> c_order = {1, 2, 3, 4, 5, 6};
  // Column-major copy: entry (t, j) sits at t + 3*j.
  const std::vector<double> f_order = {1, 3, 5, 2, 4, 6};
  const std::vector<float> f32_reversed = {6, 5, 4, 3, 2, 1};  // rows and columns reversed, read by stride
  std::vector<TimeSeriesView> views;
  views.push_back(*TimeSeriesView::from_f64(c_order, 3, 2, CContiguous{}, std::nullopt, TimeIndexNone{},
                                            MissingPolicy::Error));
  views.push_back(*TimeSeriesView::from_f64(f_order, 3, 2, FContiguous{}, std::nullopt, TimeIndexNone{},
                                            MissingPolicy::Error));
  // Row stride 1 and column stride 3 over the column-major data describe the same matrix as
  // FContiguous, so explicit strides must agree with the named layout.
  views.push_back(*TimeSeriesView::from_f64(f_order, 3, 2, Strided{1, 3}, std::nullopt, TimeIndexNone{},
                                            MissingPolicy::Error));
  // F32 storage read through a stride: entry (t, j) is element 2*t + j of the float data, widened
  // to double.
  views.push_back(*TimeSeriesView::create(SeriesValues::f32(f32_reversed), 3, 2, Strided{2, 1}, std::nullopt,
                                          TimeIndexNone{}, MissingPolicy::Error));
  const std::vector<std::vector<double>> matrix = {{1, 2}, {3, 4}, {5, 6}};
  for (std::size_t k = 0; k < views.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& v = views[k];
    // The buffer starts longer than any row or column and is filled with 99, so the equality
    // checks also show that each read leaves exactly the values read in it.
    std::vector<double> buf = {99, 99, 99, 99, 99};
    // The F32 view holds a different matrix, so it is checked against its own values.
    if (k == 3) {
      // Strided {2, 1} over the reversed storage reads [[6, 5], [4, 3], [2, 1]].
      ASSERT_TRUE(costs::read_column(v, 1, buf).ok());
      EXPECT_EQ(buf, (std::vector<double>{5, 3, 1}));
      ASSERT_TRUE(costs::read_row(v, 2, buf).ok());
      EXPECT_EQ(buf, (std::vector<double>{2, 1}));
      continue;
    }
    for (std::uint64_t t = 0; t < 3; ++t) {
      for (std::uint64_t j = 0; j < 2; ++j) EXPECT_EQ(*costs::read_cell(v, t, j), matrix[t][j]);
      ASSERT_TRUE(costs::read_row(v, t, buf).ok());
      EXPECT_EQ(buf, matrix[t]);
    }
    // Column 1 of every other layout is 2, 4, 6.
    ASSERT_TRUE(costs::read_column(v, 1, buf).ok());
    EXPECT_EQ(buf, (std::vector<double>{2, 4, 6}));
  }
}

TEST(CostGuards, ExactTextVariant) {
  try {
    // end=5 with n=4 must throw InvariantViolation carrying exactly this text.
    costs::check_segment_exact_text(0, 5, 4);
    ADD_FAILURE() << "no failure";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "segment_cost end out of bounds: end=5, n=4");
  }
  // end equal to n is allowed, and a one-row segment of a one-row series passes the plain check
  // too.
  EXPECT_NO_THROW(costs::check_segment_exact_text(3, 4, 4));
  EXPECT_NO_THROW(costs::check_segment(0, 1, 1));
}
