// The contract texts and counts shared by the rank, normal mean-variance and
// normal full-covariance costs: one table row per model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "costs/series_views.hpp"

using namespace lunor;
using testing_views::OwnedView;

namespace {

using OptU64 = std::optional<std::uint64_t>;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// One row per cost model; the loop at the end hands each row to its own check, so the same
// expectations run against three model types with only the texts and counts differing.
struct Row {
  const char* type;
  std::string_view name;
  std::uint64_t params_per_segment;
  // Pairs of dimension count and expected effective parameter count, with nullopt marking a
  // dimension count whose count would overflow 64 bits.
  std::vector<std::pair<std::uint64_t, OptU64>> effective;
  // Planned bytes of the 3 x 2 series used below.
  std::uint64_t planned;
  // Guard text for [0, 4) on a cache with n = 3.
  const char* end_text;
  // Set to check_model instantiated for the row's model type, so the loop can call it without
  // knowing the type.
  void (*check)(const Row&);
};

// Runs the whole contract for one model in this order: name and missing support, penalty counts,
// refusal of missing cells, each cache policy with its segment guards, then the strided read
// order.
template <class M>
void check_model(const Row& row) {
  const M model(ReproMode::Balanced);
  const std::string type = row.type;
  EXPECT_EQ(M::name(), row.name);
  EXPECT_EQ(M::missing_support(), MissingSupport::Reject);
  EXPECT_EQ(model.penalty_params_per_segment(), row.params_per_segment);
  // For the rank model d = 7 gives 14 and d = 2^63 overflows to nullopt; for full covariance d =
  // 2^32 - 1 gives d(d+1) = 2^64 - 2^32, still in range, which halves to 2^63 - 2^31 and with d +
  // 1 added reaches 2^63 + 2^31.
  for (const auto& [d, want] : row.effective) EXPECT_EQ(model.penalty_effective_params(d), want) << "d=" << d;

  {
    // The mask flags cell 0 and cells 1 and 3 are NaN, so three cells are missing in all, the
    // count the message must report.
    const std::vector<double> xs = {1.0, std::nan(""), 3.0, std::nan(""), 5.0, 6.0};
    const std::vector<std::uint8_t> mask = {1, 0, 0, 0, 0, 0};
    auto view = TimeSeriesView::from_f64(xs, 3, 2, CContiguous{}, std::span<const std::uint8_t>(mask),
                                         TimeIndexNone{}, MissingPolicy::Ignore);
    ASSERT_TRUE(view.ok());
    const Status st = model.validate(*view);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(),
              LunorError::invalid_input(type + " does not support missing values: effective_missing_count=3"));
  }

  const OwnedView view({1, 2, 4, 3, 5, 8}, 3, 2);
  EXPECT_TRUE(model.validate(view).ok());
  struct PolicyCase {
    const char* name;
    CachePolicy policy;
    std::optional<LunorError> error;
  };
  // For rank and mean-variance the plan is 16 bytes for each of 4 prefix rows in each of 2
  // dimensions, 128 bytes; for full covariance it is 8 bytes times 4*2 sums plus 4*3 cross
  // products, 160 bytes.
  const std::string planned = std::to_string(row.planned);
  // The budget check is inclusive: exactly the planned bytes builds, and one byte less fails with
  // both figures in the text.
  const std::vector<PolicyCase> policies = {
      {"full", CachePolicyFull{}, std::nullopt},
      {"budget equal", CachePolicyBudgeted{row.planned}, std::nullopt},
      {"budget one byte short", CachePolicyBudgeted{row.planned - 1},
       LunorError::resource_limit(type + " cache requires " + planned + " bytes, exceeds budget " +
                                  std::to_string(row.planned - 1) + " bytes")},
      {"approximate", CachePolicyApproximate{1u << 20, 0.1},
       LunorError::not_supported(type + " does not support CachePolicy::Approximate")},
  };
  for (const auto& pc : policies) {
    SCOPED_TRACE(pc.name);
    auto cache = model.precompute(view, pc.policy);
    if (pc.error) {
      ASSERT_FALSE(cache.ok());
      EXPECT_EQ(cache.error(), *pc.error);
      continue;
    }
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    EXPECT_EQ(cache->n, 3u);
    EXPECT_EQ(cache->d, 2u);
    EXPECT_TRUE(std::isfinite(model.segment_cost(*cache, 0, 3)));
    struct GuardCase {
      std::uint64_t s;
      std::uint64_t e;
      std::string text;
    };
    // Both guards run on every cache that was built; an exception of another type escapes the
    // catch and fails the test.
    const std::vector<GuardCase> guards = {
        {2, 2, "segment_cost requires start < end; got start=2, end=2"},
        {3, 1, "segment_cost requires start < end; got start=3, end=1"},
        {0, 4, row.end_text},
    };
    for (const auto& g : guards) {
      try {
        (void)model.segment_cost(*cache, g.s, g.e);
        ADD_FAILURE() << "no failure for [" << g.s << ", " << g.e << ")";
      } catch (const InvariantViolation& err) {
        EXPECT_EQ(std::string(err.what()), g.text);
      }
    }
  }

  // The columns are read one after the other: dimension 0 runs out of the
  // storage at row 2 before dimension 1 would meet index -1 at row 0.
  const OwnedView strided({1, 2, 3, 4, 5, 6}, 3, 2, Strided{3, -1});
  auto cache = model.precompute(strided, CachePolicyFull{});
  ASSERT_FALSE(cache.ok());
  EXPECT_EQ(cache.error(), LunorError::invalid_input("strided index out of bounds at t=2, dim=0: idx=6, len=6"));
}

}  // namespace

TEST(RankAndNormalCosts, ContractTextsAndCounts) {
  // The rank and mean-variance texts end in a blank and the full-covariance text does not;
  // messages are compared exactly, so each row carries its own variant.
  const char* with_blank = "segment_cost end out of bounds: end=4, n=3 ";
  const std::vector<Row> rows = {
      {"CostRank", "rank", 2, {{1, 2}, {7, 14}, {std::uint64_t{1} << 63, std::nullopt}},
       16 * 4 * 2, with_blank, &check_model<CostRank>},
      {"CostNormalMeanVar", "normal_mean_var", 3,
       {{1, 3}, {7, 21}, {kU64Max / 3, kU64Max}, {kU64Max / 3 + 1, std::nullopt}},
       16 * 4 * 2, with_blank, &check_model<CostNormalMeanVar>},
      // d + d(d+1)/2 + 1; d(d+1) is the step that overflows first.
      {"CostNormalFullCov", "normal_full_cov", 3,
       {{1, 3},
        {2, 6},
        {10, 66},
        {(std::uint64_t{1} << 32) - 1, (std::uint64_t{1} << 63) + (std::uint64_t{1} << 31)},
        {std::uint64_t{1} << 32, std::nullopt},
        {kU64Max, std::nullopt}},
       8 * (4 * 2 + 4 * 3), "segment_cost end out of bounds: end=4, n=3", &check_model<CostNormalFullCov>},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    row.check(row);
  }
}

TEST(RankAndNormalCosts, FullCovariancePlannedSizeGrowsWithTheSquareOfD) {
  // n = 1000, d = 10: 1001 * (10 + 55) floats.
  constexpr std::uint64_t n = 1000;
  constexpr std::uint64_t d = 10;
  std::vector<double> xs(n * d);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(static_cast<double>(i) * 0.37);
  const OwnedView view(std::move(xs), n, d);
  // 8 bytes per float, times 1001 prefix rows, times 65 floats per row (10 sums plus 10*11/2 = 55
  // cross products), gives 520520 bytes.
  const std::uint64_t planned = 8 * 1001 * 65;
  auto cache = CostNormalFullCov().precompute(view, CachePolicyBudgeted{planned});
  ASSERT_TRUE(cache.ok()) << cache.error().message();
  // The two prefix arrays together hold exactly the planned number of floats, so the plan matches
  // what is stored.
  EXPECT_EQ(cache->sum_prefix.size() + cache->cross_prefix.size(), 1001u * 65u);
  auto short_budget = CostNormalFullCov().precompute(view, CachePolicyBudgeted{planned - 1});
  ASSERT_FALSE(short_budget.ok());
  EXPECT_EQ(short_budget.error().message(), "CostNormalFullCov cache requires 520520 bytes, exceeds budget 520519 bytes");
}
