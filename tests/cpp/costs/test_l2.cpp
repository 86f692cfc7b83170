/*
 * Checks CostL2Mean, the squared-deviation-from-mean cost, against references computed here. Its
 * cache holds two prefix lists per dimension, sum_prefix and sq_prefix, with n + 1 entries for
 * each dimension at offset j * (n + 1), and segment_cost works only from those lists. The tests
 * cover C, F and strided layouts with F64 and F32 storage, the exact order of operations inside
 * segment_cost, and how the lists are built from values less each dimension's median, with Kahan
 * sums in Strict mode. They also cover clamping, NaN propagation, invariant failures, refusal of
 * missing cells, cache budgets, strided read order, names and penalty counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/numerics.hpp"
#include "costs/l2.hpp"

using namespace lunor;

namespace {

// Marks the missing cells in the validate test.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A view over values it owns (views only borrow their storage).
struct OwnedView {
  std::vector<double> values;
  TimeSeriesView view;
  OwnedView(std::vector<double> xs, std::uint64_t n, std::uint64_t d, MemoryLayout layout = CContiguous{})
      : values(std::move(xs)),
        view(*TimeSeriesView::from_f64(values, n, d, layout, std::nullopt, TimeIndexNone{}, MissingPolicy::Error)) {}
  // A copy's view would still point into the source's vector, so copying is refused.
  OwnedView(const OwnedView&) = delete;
  // Lets an OwnedView go straight to validate and precompute.
  operator const TimeSeriesView&() const { return view; }  // NOLINT: used where a view is expected
};

// Cell (t, j) of a layout, located by hand.
std::int64_t cell_of(const MemoryLayout& layout, std::uint64_t n, std::uint64_t d, std::uint64_t t,
                     std::uint64_t j) {
  if (std::holds_alternative<CContiguous>(layout)) return static_cast<std::int64_t>(t * d + j);
  if (std::holds_alternative<FContiguous>(layout)) return static_cast<std::int64_t>(j * n + t);
  const auto& s = std::get<Strided>(layout);
  // Example: Strided{2, 5} with n = 60, d = 3 puts cell (59, 2) at 118 + 10 = 128, below the 180
  // cells of storage.
  return static_cast<std::int64_t>(t) * s.row_stride + static_cast<std::int64_t>(j) * s.col_stride;
}

// Two passes per dimension: the mean, then the squared deviations from it.
double two_pass_cost(const std::vector<double>& storage, const MemoryLayout& layout, std::uint64_t n,
                     std::uint64_t d, std::uint64_t s, std::uint64_t e) {
  double total = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) {
    double mean = 0.0;
    for (std::uint64_t t = s; t < e; ++t) mean += storage[cell_of(layout, n, d, t, j)];
    // Requires e > s; an empty segment would divide by zero here.
    mean /= static_cast<double>(e - s);
    for (std::uint64_t t = s; t < e; ++t) {
      const double dev = storage[cell_of(layout, n, d, t, j)] - mean;
      total += dev * dev;
    }
  }
  return total;
}

// Forwards to segment_cost; used for the in-range segment after the failure cases.
double expect_ok_cost(const CostL2Mean& model, const L2Cache& cache, std::uint64_t s, std::uint64_t e) {
  return model.segment_cost(cache, s, e);
}

}  // namespace

TEST(CostL2Mean, MatchesTwoPassOnRandomData) {
  struct LayoutCase {
    const char* name;
    MemoryLayout layout;
  };
  constexpr std::uint64_t n = 60;
  constexpr std::uint64_t d = 3;
  // The three layouts put the same logical matrix in different places in storage, and cell_of
  // follows each of them.
  const std::vector<LayoutCase> layouts = {
      {"C", CContiguous{}},
      {"F", FContiguous{}},
      // Overlapping cells are allowed: every index stays below n*d.
      {"strided", Strided{2, 5}},
  };
  std::mt19937_64 rng(42);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> storage(n * d);
  for (auto& x : storage) x = 3.0 + 2.0 * noise(rng);
  // Narrowing to float and widening back gives exactly the values an F32 view presents, so the
  // reference sees the same inputs as the model.
  std::vector<float> storage32(storage.begin(), storage.end());
  std::vector<double> widened(storage32.begin(), storage32.end());

  for (const auto& lc : layouts) {
    for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
      for (const bool f32 : {false, true}) {
        SCOPED_TRACE(std::string(lc.name) + (mode == ReproMode::Strict ? " Strict" : " Balanced") +
                     (f32 ? " F32" : " F64"));
        const auto& reference = f32 ? widened : storage;
        auto view = f32 ? TimeSeriesView::create(SeriesValues::f32(storage32), n, d, lc.layout, std::nullopt,
                                                 TimeIndexNone{}, MissingPolicy::Error)
                        : TimeSeriesView::from_f64(storage, n, d, lc.layout, std::nullopt, TimeIndexNone{},
                                                   MissingPolicy::Error);
        ASSERT_TRUE(view.ok());
        const CostL2Mean model(mode);
        ASSERT_TRUE(model.validate(*view).ok());
        auto cache = model.precompute(*view, CachePolicyFull{});
        ASSERT_TRUE(cache.ok()) << cache.error().message();
        EXPECT_EQ(cache->n, n);
        EXPECT_EQ(cache->d, d);
        // One prefix entry per boundary 0..n, for each dimension.
        ASSERT_EQ(cache->sum_prefix.size(), (n + 1) * d);
        ASSERT_EQ(cache->sq_prefix.size(), (n + 1) * d);

        // The tolerance grows with 1 plus the sum of every squared cell, so rounding on large
        // totals is not mistaken for a wrong result.
        double scale = 1.0;
        for (std::uint64_t t = 0; t < n; ++t)
          for (std::uint64_t j = 0; j < d; ++j) scale += std::pow(reference[cell_of(lc.layout, n, d, t, j)], 2);
        for (std::uint64_t s = 0; s < n; ++s) {
          for (std::uint64_t e = s + 1; e <= n; ++e) {
            const double got = model.segment_cost(*cache, s, e);
            const double want = two_pass_cost(reference, lc.layout, n, d, s, e);
            ASSERT_NEAR(got, want, 1e-12 * scale) << "segment [" << s << ", " << e << ")";
            ASSERT_GE(got, 0.0);
          }
        }
      }
    }
  }
}

TEST(CostL2Mean, DocumentedOrderOfOperations) {
  // Results are reproducible bit for bit: per dimension b - (a*a)/m, summed
  // in dimension order, so a/m*a or a final division would differ.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  constexpr std::uint64_t n = 40;
  constexpr std::uint64_t d = 3;
  std::vector<double> xs(n * d);
  for (auto& x : xs) x = u(rng) * 1e3 + 0.1;
  const OwnedView view(xs, n, d);
  const CostL2Mean model;
  auto cache = model.precompute(view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  std::size_t differs_from_alternative = 0;
  for (std::uint64_t s = 0; s < n; ++s) {
    // Starting at s + 2 keeps m >= 2, where a * a / m and a / m * a can round differently.
    for (std::uint64_t e = s + 2; e <= n; ++e) {
      const double m = static_cast<double>(e - s);
      double total = 0.0;
      double alternative = 0.0;
      for (std::uint64_t j = 0; j < d; ++j) {
        // j * (n + 1) selects dimension j's block; the two differences give the segment's sum a
        // and sum of squares b.
        const double a = cache->sum_prefix[j * (n + 1) + e] - cache->sum_prefix[j * (n + 1) + s];
        const double b = cache->sq_prefix[j * (n + 1) + e] - cache->sq_prefix[j * (n + 1) + s];
        total = total + (b - a * a / m);
        alternative = alternative + (b - a / m * a);
      }
      // Exact equality, not a tolerance: the cost must follow this order of operations to the last
      // bit.
      ASSERT_EQ(model.segment_cost(*cache, s, e), total) << "[" << s << ", " << e << ")";
      if (total != alternative) ++differs_from_alternative;
    }
  }
  // Without at least one difference, the equality above would not show which order segment_cost
  // uses.
  EXPECT_GT(differs_from_alternative, 0u);
}

TEST(CostL2Mean, PrefixListsFollowTheReproMode) {
  // Sums of the values less their dimension's median (0 and 2.5 here), whose
  // plain running sum loses the small terms.
  const std::vector<double> xs = {1e16, 1.0, -1e16, 1.0, -1.0, -1.0, 0.0,
                                  3.0,  1e-3, 2.5,  -7.0, 4.0, 2.0,  9.0};
  // Column 0 sorts to -1e16, -1, -1, 0, 1, 1, 1e16 (median 0); column 1 sorts to -7, 1e-3, 2, 2.5,
  // 3, 4, 9 (median 2.5).
  const std::uint64_t n = 7;
  const std::uint64_t d = 2;
  const double medians[d] = {0.0, 2.5};
  // FContiguous makes column j the slice of xs from j * n to (j + 1) * n, which the expected lists
  // below rely on.
  const OwnedView view(xs, n, d, FContiguous{});
  // Fast is expected to build the same plain prefix lists as Balanced; only Strict switches to
  // Kahan.
  for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced, ReproMode::Fast}) {
    auto cache = CostL2Mean(mode).precompute(view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    std::vector<double> sums;
    std::vector<double> squares;
    for (std::uint64_t j = 0; j < d; ++j) {
      std::vector<double> column(xs.begin() + static_cast<std::ptrdiff_t>(j * n),
                                 xs.begin() + static_cast<std::ptrdiff_t>((j + 1) * n));
      for (double& x : column) x -= medians[j];
      const auto s = mode == ReproMode::Strict ? numerics::prefix_sums_kahan(column) : numerics::prefix_sums(column);
      const auto q = mode == ReproMode::Strict ? numerics::prefix_sum_squares_kahan(column)
                                               : numerics::prefix_sum_squares(column);
      sums.insert(sums.end(), s.begin(), s.end());
      squares.insert(squares.end(), q.begin(), q.end());
    }
    EXPECT_EQ(cache->sum_prefix, sums);
    EXPECT_EQ(cache->sq_prefix, squares);
  }
  // The two modes really differ on this column.
  auto strict = CostL2Mean(ReproMode::Strict).precompute(view, CachePolicyFull{});
  auto balanced = CostL2Mean(ReproMode::Balanced).precompute(view, CachePolicyFull{});
  // Strict and Balanced really differ here, so the per-mode comparisons above are not satisfied by
  // accident.
  EXPECT_NE(strict->sum_prefix, balanced->sum_prefix);
}

TEST(CostL2Mean, ExactCasesAndClamping) {
  {
    // One value is its own median: it is stored as 0.
    const OwnedView view({3.5}, 1, 1);
    // With the value itself as the median, both lists hold only zeros.
    auto cache = CostL2Mean().precompute(view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    EXPECT_EQ(cache->sum_prefix, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(cache->sq_prefix, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(CostL2Mean().segment_cost(*cache, 0, 1), 0.0);
  }
  {
    // Equal small integers cost exactly 0 in both modes; two levels cost
    // exactly their squared deviations.
    const std::vector<double> xs = {4, 4, 4, 4, 1, 3};
    const OwnedView view(xs, 6, 1);
    for (const ReproMode mode : {ReproMode::Strict, ReproMode::Balanced}) {
      const CostL2Mean model(mode);
      auto cache = model.precompute(view, CachePolicyFull{});
      ASSERT_TRUE(cache.ok());
      EXPECT_EQ(model.segment_cost(*cache, 0, 4), 0.0);
      EXPECT_EQ(model.segment_cost(*cache, 4, 6), 2.0);
      EXPECT_EQ(model.segment_cost(*cache, 3, 5), 4.5);
    }
  }
  {
    // Length-1 segments: never negative and never -0, although the raw
    // total rounds below zero for some of them.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    std::vector<double> xs(500);
    for (auto& x : xs) x = u(rng);
    const OwnedView view(xs, xs.size(), 1);
    const CostL2Mean model;
    auto cache = model.precompute(view, CachePolicyFull{});
    ASSERT_TRUE(cache.ok());
    std::size_t raw_negative = 0;
    for (std::uint64_t s = 0; s < xs.size(); ++s) {
      // With d = 1 there is no dimension offset, so row s indexes the lists directly.
      const double a = cache->sum_prefix[s + 1] - cache->sum_prefix[s];
      const double b = cache->sq_prefix[s + 1] - cache->sq_prefix[s];
      // Counts rows where the unclamped formula goes below zero; segment_cost must still return +0
      // for them.
      if (b - a * a / 1.0 < 0.0) ++raw_negative;
      const double c = model.segment_cost(*cache, s, s + 1);
      ASSERT_GE(c, 0.0);
      ASSERT_FALSE(std::signbit(c)) << "row " << s;
    }
    // Makes sure the data really produced negative raw totals, so the clamping is actually
    // exercised.
    EXPECT_GT(raw_negative, 0u);
  }
}

TEST(CostL2Mean, NaNTotalIsReportedNotZeroed) {
  // The median is 0, and squares of 2e155 overflow: inf - inf is NaN, also
  // for the small values behind the overflowed prefix.
  const OwnedView view({0.0, 2e155, -2e155, 0.0, 1.0}, 5, 1);
  const CostL2Mean model;
  auto cache = model.precompute(view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  // [0, 2): b is inf while a * a / 2 also overflows to inf, and inf - inf gives NaN.
  EXPECT_TRUE(std::isnan(model.segment_cost(*cache, 0, 2)));
  // [3, 5): both sq_prefix entries are inf, so b is inf - inf, which is NaN.
  EXPECT_TRUE(std::isnan(model.segment_cost(*cache, 3, 5)));
  // [0, 3): a is 0 and b is inf, so the total is infinite rather than NaN; only non-finiteness is
  // required.
  EXPECT_FALSE(std::isfinite(model.segment_cost(*cache, 0, 3)));
}

TEST(CostL2Mean, SegmentOutsideTheContractIsAnInvariantFailure) {
  const OwnedView view({1, 2, 3}, 3, 1);
  const CostL2Mean model;
  auto cache = model.precompute(view, CachePolicyFull{});
  ASSERT_TRUE(cache.ok());
  struct Case {
    std::uint64_t s;
    std::uint64_t e;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2, 2, "segment_cost requires start < end; got start=2, end=2"},
      {3, 1, "segment_cost requires start < end; got start=3, end=1"},
      {0, 4, "segment_cost end out of bounds: end=4, n=3 "},
  };
  for (const auto& c : cases) {
    try {
      (void)model.segment_cost(*cache, c.s, c.e);
      ADD_FAILURE() << "no failure for [" << c.s << ", " << c.e << ")";
    } catch (const InvariantViolation& err) {
      EXPECT_EQ(std::string(err.what()), c.text);
    }
  }
  // 1, 2, 3 around their mean 2 cost 1 + 0 + 1 = 2.
  EXPECT_EQ(expect_ok_cost(model, *cache, 0, 3), 2.0);
}

TEST(CostL2Mean, ValidateRefusesMissingCells) {
  const std::vector<double> xs = {1.0, kNaN, 3.0, kNaN};
  // NaN at cells 1 and 3 plus the masked cell 0 gives the 3 missing cells reported. The view
  // accepts them under MissingPolicy::Ignore, but the cost still refuses.
  const std::vector<std::uint8_t> mask = {1, 0, 0, 0};
  auto view = TimeSeriesView::from_f64(xs, 2, 2, CContiguous{}, std::span<const std::uint8_t>(mask),
                                       TimeIndexNone{}, MissingPolicy::Ignore);
  ASSERT_TRUE(view.ok());
  const Status st = CostL2Mean().validate(*view);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            LunorError::invalid_input("CostL2Mean does not support missing values: effective_missing_count=3"));
  // A view with no missing cells passes.
  EXPECT_TRUE(CostL2Mean().validate(OwnedView({1, 2}, 2, 1)).ok());
}

TEST(CostL2Mean, CachePolicies) {
  const OwnedView view({1, 2, 3, 4, 5, 6}, 3, 2);  // planned 16*4*2 = 128 bytes
  struct Case {
    const char* name;
    CachePolicy policy;
    std::optional<LunorError> error;
  };
  const std::vector<Case> cases = {
      {"full", CachePolicyFull{}, std::nullopt},
      {"budget equal", CachePolicyBudgeted{128}, std::nullopt},
      {"budget above", CachePolicyBudgeted{1000}, std::nullopt},
      {"budget one byte short", CachePolicyBudgeted{127},
       LunorError::resource_limit("CostL2Mean cache requires 128 bytes, exceeds budget 127 bytes")},
      {"budget zero", CachePolicyBudgeted{0},
       LunorError::resource_limit("CostL2Mean cache requires 128 bytes, exceeds budget 0 bytes")},
      {"approximate", CachePolicyApproximate{1u << 20, 0.1},
       LunorError::not_supported("CostL2Mean does not support CachePolicy::Approximate")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = CostL2Mean().precompute(view, c.policy);
    if (c.error) {
      ASSERT_FALSE(cache.ok());
      EXPECT_EQ(cache.error(), *c.error);
    } else {
      ASSERT_TRUE(cache.ok()) << cache.error().message();
      // The columns {1, 3, 5} and {2, 4, 6} have means 3 and 4, each costing 4 + 0 + 4 = 8.
      EXPECT_EQ(CostL2Mean().segment_cost(*cache, 0, 3), 16.0);  // 8 per dimension
    }
  }
}

TEST(CostL2Mean, StridedReadFailuresFollowColumnOrder) {
  const std::vector<double> xs = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    Strided layout;
    const char* error;
  };
  // With {-1, 1}, cell (1, 0) is already at -1. With {1, 4}, dimension 0 uses indices 0 to 2
  // cleanly, and dimension 1 runs 4, 5, 6, failing at t = 2.
  const std::vector<Case> cases = {
      // Reading row by row would meet (0, 1) at index -1 first; the columns
      // are read one after the other, so row 2 of dimension 0 fails first.
      {"dimension 0 out of bounds before dimension 1 negative", {3, -1},
       "strided index out of bounds at t=2, dim=0: idx=6, len=6"},
      {"negative", {-1, 1}, "strided index negative at t=1, dim=0: idx=-1"},
      {"dimension 1 after a clean dimension 0", {1, 4}, "strided index out of bounds at t=2, dim=1: idx=6, len=6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnedView view(xs, 3, 2, c.layout);
    auto cache = CostL2Mean().precompute(view, CachePolicyFull{});
    ASSERT_FALSE(cache.ok());
    EXPECT_EQ(cache.error(), LunorError::invalid_input(c.error));
  }
}

// Two parameters per dimension: d = 2^63 would need 2^64, which yields no count, and 2^63 - 1
// gives 2^64 - 2.
TEST(CostL2Mean, NameSupportAndPenaltyCounts) {
  const CostL2Mean model;
  EXPECT_EQ(CostL2Mean::name(), "l2_mean");
  EXPECT_EQ(CostL2Mean::missing_support(), MissingSupport::Reject);
  EXPECT_EQ(model.penalty_params_per_segment(), 2u);
  EXPECT_EQ(model.penalty_effective_params(1), std::optional<std::uint64_t>(2));
  EXPECT_EQ(model.penalty_effective_params(7), std::optional<std::uint64_t>(14));
  EXPECT_EQ(model.penalty_effective_params(std::uint64_t{1} << 63), std::nullopt);
  EXPECT_EQ(model.penalty_effective_params((std::uint64_t{1} << 63) - 1),
            std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max() - 1));
}
