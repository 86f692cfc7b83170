// The models summed over median-shifted values read a contiguous view in one
// sweep straight into their cache. That cache must equal, bit for bit, the one
// built column by column through a working copy, and cells written after the
// view checked them must be refused as the view would refuse them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "costs/l2.hpp"
#include "costs/normal.hpp"
#include "costs/series_views.hpp"

using namespace lunor;
using testing_views::F32Storage;
using testing_views::OwnedView;

namespace {

costs::SumSquarePrefixes column_by_column(const TimeSeriesView& view, ReproMode mode) {
  auto built = costs::build_sum_square_prefixes(
      view, CachePolicyFull{}, "CostL2Mean", "L2Cache", mode,
      [](std::vector<double>& column, std::vector<std::uint64_t>& scratch) {
        return CostL2Mean::summed_values(column, scratch);
      });
  if (!built.ok()) throw std::runtime_error(built.error().display());
  return std::move(built).value();
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const char* list) {
  ASSERT_EQ(got.size(), want.size()) << list;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << list << "[" << i << "]";
  }
}

std::vector<double> noisy_levels(std::size_t cells, std::uint64_t seed, double offset) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> out(cells);
  for (std::size_t i = 0; i < cells; ++i) out[i] = offset + static_cast<double>((i / 70) % 3) + noise(rng);
  return out;
}

TEST(OneSweepCache, EqualsTheColumnByColumnBuild) {
  struct Case {
    std::string name;
    std::uint64_t n;
    std::uint64_t d;
    MemoryLayout layout;
    double offset;
  };
  // Long columns take the counting median, short ones the comparison one.
  const std::vector<Case> cases = {
      {"one row", 1, 1, CContiguous{}, 0.0},
      {"short, one column", 9, 1, CContiguous{}, 3.0},
      {"short, rows of three", 10, 3, CContiguous{}, -2.0},
      {"short, columns of three", 10, 3, FContiguous{}, 1e9},
      {"long, one column", 70001, 1, CContiguous{}, 1e6},
      {"long, rows of two", 50000, 2, CContiguous{}, -7.5},
      // Counted as the rows are split, and past the column count where the
      // median counts each column itself.
      {"long, rows of five", 40000, 5, CContiguous{}, 4.0},
      {"long, rows of seventeen", 33000, 17, CContiguous{}, -1e3},
      {"long, columns of two", 50000, 2, FContiguous{}, 0.25},
  };
  for (const Case& c : cases) {
    const std::vector<double> cells = noisy_levels(c.n * c.d, c.n + c.d, c.offset);
    const std::vector<float> narrow(cells.begin(), cells.end());
    const OwnedView wide_view(cells, c.n, c.d, c.layout);
    const OwnedView narrow_view(F32Storage{}, narrow, c.n, c.d, c.layout);
    for (const OwnedView* view : {&wide_view, &narrow_view}) {
      for (const ReproMode mode : {ReproMode::Balanced, ReproMode::Strict}) {
        SCOPED_TRACE(c.name + (view == &narrow_view ? ", f32" : ", f64") +
                     (mode == ReproMode::Strict ? ", strict" : ""));
        ASSERT_TRUE(costs::reads_in_one_sweep(*view));
        const auto want = column_by_column(*view, mode);
        for (const auto& got : {CostL2Mean(mode).precompute(*view, CachePolicyFull{}),
                                CostNormalMeanVar(mode).precompute(*view, CachePolicyFull{})}) {
          ASSERT_TRUE(got.ok()) << got.error().display();
          EXPECT_EQ(got->n, c.n);
          EXPECT_EQ(got->d, c.d);
          expect_same_bits(got->sum_prefix, want.sum_prefix, "sum_prefix");
          expect_same_bits(got->sq_prefix, want.sq_prefix, "sq_prefix");
        }
      }
    }
  }
}

TEST(OneSweepCache, ColumnsWithMissingCellsAreSummedUnshifted) {
  // A view that lets missing cells through (the models refuse it when they
  // validate it, but the cache alone does not ask): as the column-by-column
  // build, the column with a NaN keeps its values, the other is shifted.
  struct Case {
    const char* name;
    std::vector<double> cells;
    MemoryLayout layout;
  };
  const std::vector<Case> cases = {
      {"rows stored first", {1.0, 10.0, NAN, 20.0, 3.0, 30.0, 4.0, 40.0}, CContiguous{}},
      {"columns stored first", {1.0, NAN, 3.0, 4.0, 10.0, 20.0, 30.0, 40.0}, FContiguous{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = TimeSeriesView::from_f64(c.cells, 4, 2, c.layout, std::nullopt, TimeIndexNone{},
                                               MissingPolicy::Ignore);
    ASSERT_TRUE(view.ok());
    const auto got = CostL2Mean().precompute(*view, CachePolicyFull{});
    ASSERT_TRUE(got.ok());
    const auto want = column_by_column(*view, ReproMode::Balanced);
    EXPECT_EQ(got->sum_prefix[1], 1.0);
    EXPECT_EQ(got->sum_prefix[5 + 1], 10.0 - 25.0);
    EXPECT_TRUE(std::isnan(got->sum_prefix[4]));
    expect_same_bits(got->sum_prefix, want.sum_prefix, "sum_prefix");
    expect_same_bits(got->sq_prefix, want.sq_prefix, "sq_prefix");
  }
}

TEST(OneSweepCache, CellsWrittenAfterTheCheckAreRefusedAsTheViewRefusesThem) {
  struct Case {
    std::string name;
    MissingPolicy policy;
    MemoryLayout layout;
    std::size_t cell;
    double value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"an infinity", MissingPolicy::Error, CContiguous{}, 3, -INFINITY,
       "non-finite value encountered: index=3, value=-inf; TimeSeriesView does not accept infinities"},
      {"an infinity, columns stored first", MissingPolicy::Error, FContiguous{}, 4, INFINITY,
       "non-finite value encountered: index=4, value=+inf; TimeSeriesView does not accept infinities"},
      {"a NaN under Error", MissingPolicy::Error, CContiguous{}, 5, NAN,
       "missing data encountered with MissingPolicy::Error: effective_missing_count=1, mask_missing_count=0, "
       "nan_missing_count=1, first_missing_index=5"},
      {"a NaN under Ignore", MissingPolicy::Ignore, CContiguous{}, 2, NAN,
       "CostL2Mean does not support missing values: effective_missing_count=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> cells = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const auto view = TimeSeriesView::from_f64(cells, 3, 2, c.layout, std::nullopt, TimeIndexNone{}, c.policy);
    ASSERT_TRUE(view.ok());
    ASSERT_TRUE(CostL2Mean().validate(*view).ok());
    cells[c.cell] = c.value;  // as another thread writing to the caller's array
    const auto got = CostL2Mean().precompute(*view, CachePolicyFull{});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
