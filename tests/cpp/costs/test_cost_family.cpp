// The contract rules shared by the cosine, L1 median, normal-inverse-gamma
// and autoregressive costs: names, penalty counts, refusal texts, cache
// planning, read order and segment guards, one table across the models.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "costs/ar.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/nig.hpp"
#include "matrix_views.hpp"

using namespace lunor;
using namespace lunor::matrix_views;

namespace {

// The largest 64-bit count, used to find where penalty counts saturate or stop fitting.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
using OptU64 = std::optional<std::uint64_t>;

const NIGPrior kPipelinePrior{0.0, 0.01, 1.0, 1.0};

// One row of the shared table: each model's calls are wrapped in std::function so a single loop
// can run the same check over model types that have nothing in common, with type_name feeding the
// expected refusal texts.
struct Entry {
  std::string label;
  std::string type_name;
  std::string cache_name;
  std::string_view name;
  std::function<Status(const TimeSeriesView&)> validate;
  // precompute, then the cost of [s, e) on the cache when it was built.
  std::function<Result<double>(const TimeSeriesView&, const CachePolicy&, std::uint64_t, std::uint64_t)> build;
  // Builds a full cache and turns a precompute failure into std::runtime_error, so the only
  // InvariantViolation that reaches the segment test's catch comes from segment_cost itself.
  std::function<double(const TimeSeriesView&, std::uint64_t, std::uint64_t)> cost_unchecked;
  std::function<std::uint64_t()> params_per_segment;
  std::function<OptU64(std::uint64_t)> effective_params;
  std::uint64_t planned_3x2;  // planned bytes for n = 3, d = 2
  bool reads_rows_first;      // row by row rather than column by column
  // True when validate itself reads the cells, so a bad strided layout is refused there and not
  // only later in precompute.
  bool validate_reads_cells;
};

// Each lambda captures its own copy of the model. The missing-support check runs every time a test
// builds the table, and the failure carries the entry's label.
template <CostModel M>
Entry entry(std::string label, const M& model, std::string type_name, std::string cache_name,
            std::uint64_t planned_3x2, bool reads_rows_first, bool validate_reads_cells) {
  Entry e;
  e.label = std::move(label);
  e.type_name = std::move(type_name);
  e.cache_name = std::move(cache_name);
  e.name = M::name();
  EXPECT_EQ(M::missing_support(), MissingSupport::Reject) << e.label;
  e.validate = [model](const TimeSeriesView& v) { return model.validate(v); };
  e.build = [model](const TimeSeriesView& v, const CachePolicy& p, std::uint64_t s,
                    std::uint64_t end) -> Result<double> {
    // A precompute error is passed through unchanged so the tests can compare refusal texts
    // exactly.
    auto cache = model.precompute(v, p);
    if (!cache.ok()) return cache.error();
    return model.segment_cost(*cache, s, end);
  };
  e.cost_unchecked = [model](const TimeSeriesView& v, std::uint64_t s, std::uint64_t end) {
    auto cache = model.precompute(v, CachePolicyFull{});
    if (!cache.ok()) throw std::runtime_error(cache.error().message());
    return model.segment_cost(*cache, s, end);
  };
  e.params_per_segment = [model] { return model.penalty_params_per_segment(); };
  e.effective_params = [model](std::uint64_t d) { return model.penalty_effective_params(d); };
  e.planned_3x2 = planned_3x2;
  e.reads_rows_first = reads_rows_first;
  e.validate_reads_cells = validate_reads_cells;
  return e;
}

// The order matters: NamesAndPenaltyCounts pairs these rows by index with its own case list.
// planned_3x2 is the byte size that CachePolicies brackets with budgets for a 3 x 2 view.
std::vector<Entry> entries() {
  return {
      entry("cosine", CostCosine(), "CostCosine", "CosineCache", 8 * 4 * 2, true, true),
      entry("l1", CostL1Median(), "CostL1Median", "L1MedianCache", 8 * 6, true, false),
      entry("nig", CostNIGMarginal(kPipelinePrior), "CostNIGMarginal", "NIGCache", 24 * 4 * 2, false, false),
      entry("ar order 1", CostAR(1), "CostAR", "ARCache", 24 * 4 * 2, false, false),
      entry("ar order 3", CostAR(3), "CostAR", "ARCache", 8 * 6, false, false),
  };
}

// ASSERT_FALSE returns only from this helper, not from the test, so a missing error skips the
// comparison but the caller's loop goes on.
void expect_error(const Status& st, const LunorError& want) {
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), want);
}

template <class T>
void expect_error(const Result<T>& r, const LunorError& want) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), want);
}

}  // namespace

TEST(CostFamily, NamesAndPenaltyCounts) {
  struct Case {
    std::string label;
    std::string_view name;
    std::uint64_t per_segment;
    std::vector<std::pair<std::uint64_t, OptU64>> effective;  // d -> count
  };
  // Cosine counts d + 1 (7 gives 8, kU64Max - 1 gives kU64Max); the others count per_segment times
  // d (nig: 7 gives 21). The last pair in each row is the first d whose count no longer fits in 64
  // bits, which yields nullopt.
  const std::vector<Case> cases = {
      {"cosine", "cosine", 2, {{1, 2}, {7, 8}, {kU64Max - 1, kU64Max}, {kU64Max, std::nullopt}}},
      {"l1", "l1_median", 2, {{1, 2}, {7, 14}, {kU64Max / 2, kU64Max - 1}, {kU64Max / 2 + 1, std::nullopt}}},
      {"nig", "nig_marginal", 3, {{1, 3}, {7, 21}, {kU64Max / 3, kU64Max}, {kU64Max / 3 + 1, std::nullopt}}},
      {"ar order 1", "ar", 3, {{1, 3}, {7, 21}, {kU64Max / 3 + 1, std::nullopt}}},
      {"ar order 3", "ar", 5, {{1, 5}, {4, 20}, {kU64Max / 5, kU64Max}, {kU64Max / 5 + 1, std::nullopt}}},
  };
  const auto models = entries();
  ASSERT_EQ(models.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].label);
    EXPECT_EQ(models[k].name, cases[k].name);
    EXPECT_EQ(models[k].params_per_segment(), cases[k].per_segment);
    for (const auto& [d, want] : cases[k].effective) EXPECT_EQ(models[k].effective_params(d), want) << "d=" << d;
  }
  // The autoregressive count saturates at the largest order instead of wrapping.
  for (const std::uint64_t order : {kU64Max, kU64Max - 1, kU64Max - 2}) {
    const CostAR model(order);
    EXPECT_EQ(model.penalty_params_per_segment(), kU64Max);
    EXPECT_EQ(model.penalty_effective_params(1), OptU64(kU64Max));
    // kU64Max times 2 cannot be represented, so two dimensions already yield no count.
    EXPECT_EQ(model.penalty_effective_params(2), std::nullopt);
  }
  // Below saturation the order's count is order + 2: kU64Max - 3 gives kU64Max - 1, and kU64Max -
  // 2 lands on kU64Max exactly.
  EXPECT_EQ(CostAR(kU64Max - 3).penalty_params_per_segment(), kU64Max - 1);
}

TEST(CostFamily, MissingCellsAreRefusedByValidate) {
  const std::vector<double> xs = {1.0, std::numeric_limits<double>::quiet_NaN(), 3.0, 4.0, 5.0, 6.0};
  // The NaN sits at cell 1, which the mask leaves unmarked, and the mask marks cells 2 and 5. The
  // expected count of 3 takes in both kinds, even under MissingPolicy::Impute.
  const std::vector<std::uint8_t> mask = {0, 0, 1, 0, 0, 1};
  const auto view = make_raw_view(xs, 3, 2, CContiguous{}, std::span<const std::uint8_t>(mask),
                                  MissingPolicy::Impute);
  for (const auto& m : entries()) {
    SCOPED_TRACE(m.label);
    expect_error(m.validate(*view),
                 LunorError::invalid_input(m.type_name + " does not support missing values: effective_missing_count=3"));
  }
}

TEST(CostFamily, CachePolicies) {
  const auto view = make_view({1, -2, 3, 5, 4, 0.5}, 3, 2);
  for (const auto& m : entries()) {
    SCOPED_TRACE(m.label);
    const std::string planned = std::to_string(m.planned_3x2);
    const std::string below = std::to_string(m.planned_3x2 - 1);
    struct Case {
      const char* name;
      CachePolicy policy;
      std::optional<LunorError> error;
    };
    // The approximate case has a budget far above any planned size, so its refusal comes from the
    // policy kind alone.
    const std::vector<Case> cases = {
        {"full", CachePolicyFull{}, std::nullopt},
        {"budget equal to the planned size", CachePolicyBudgeted{m.planned_3x2}, std::nullopt},
        {"budget one byte short", CachePolicyBudgeted{m.planned_3x2 - 1},
         LunorError::resource_limit(m.type_name + " cache requires " + planned + " bytes, exceeds budget " + below +
                                    " bytes")},
        {"approximate", CachePolicyApproximate{1u << 30, 0.5},
         LunorError::not_supported(m.type_name + " does not support CachePolicy::Approximate")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = m.build(*view, c.policy, 0, 3);
      if (c.error) {
        expect_error(r, *c.error);
      } else {
        ASSERT_TRUE(r.ok()) << r.error().message();
        // A cache built within its budget must still give a finite cost for the whole [0, 3).
        EXPECT_TRUE(std::isfinite(*r));
      }
    }
  }
}

TEST(CostFamily, StridedReadFailuresFollowEachModelsReadOrder) {
  // Row by row, cell (0, 1) at index -1 fails first; column by column, cell
  // (2, 0) at index 6 fails before dimension 1 is read.
  const auto view = make_raw_view({1, 2, 3, 4, 5, 6}, 3, 2, Strided{3, -1});
  // With Strided{3, -1} cell (t, j) sits at 3t - j, so (0, 1) is at -1 and (2, 0) is at 6, one
  // past the six values.
  const auto row_first = LunorError::invalid_input("strided index negative at t=0, dim=1: idx=-1");
  const auto column_first = LunorError::invalid_input("strided index out of bounds at t=2, dim=0: idx=6, len=6");
  for (const auto& m : entries()) {
    SCOPED_TRACE(m.label);
    const auto& want = m.reads_rows_first ? row_first : column_first;
    // Models whose validate does not read cells accept this layout, so the failure first shows in
    // build.
    if (m.validate_reads_cells) {
      expect_error(m.validate(*view), want);
    } else {
      EXPECT_TRUE(m.validate(*view).ok());
    }
    // Even the one-row segment fails, because precompute reads the whole view before any cost is
    // taken.
    expect_error(m.build(*view, CachePolicyFull{}, 0, 1), want);
  }
}

TEST(CostFamily, SegmentsOutsideTheContractAreInvariantFailures) {
  const auto view = make_view({1, 2, 3, 4, 5, 6, 7, 8}, 4, 2);
  struct Case {
    std::uint64_t s;
    std::uint64_t e;
    const char* text;
  };
  // Empty and reversed segments fail the start < end rule. An end past n = 4 fails the bounds
  // rule, and for [5, 6) that rule reports end, not start.
  const std::vector<Case> cases = {
      {2, 2, "segment_cost requires start < end; got start=2, end=2"},
      {4, 1, "segment_cost requires start < end; got start=4, end=1"},
      {0, 5, "segment_cost end out of bounds: end=5, n=4 "},
      {5, 6, "segment_cost end out of bounds: end=6, n=4 "},
  };
  for (const auto& m : entries()) {
    SCOPED_TRACE(m.label);
    for (const auto& c : cases) {
      // Reaching ADD_FAILURE means nothing was thrown. Any exception other than
      // InvariantViolation, including the runtime_error from cost_unchecked, escapes the catch and
      // fails the test.
      try {
        (void)m.cost_unchecked(*view, c.s, c.e);
        ADD_FAILURE() << "no failure for [" << c.s << ", " << c.e << ")";
      } catch (const InvariantViolation& err) {
        EXPECT_EQ(std::string(err.what()), c.text);
      }
    }
    // end == n is the inclusive upper bound that must be accepted.
    EXPECT_NO_THROW((void)m.cost_unchecked(*view, 0, 4));
  }
}
