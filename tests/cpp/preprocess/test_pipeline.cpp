/*
 * Checks the preprocessing pipeline from configuration to result. PreprocessPipeline::create
 * validates a PreprocessConfig and keeps its own copy of it. apply reads a TimeSeriesView in any
 * layout into a row-major copy with a missing mask, runs the configured steps in a fixed order and
 * records one report per step. as_view then rebuilds a view from the result and checks it again
 * under the series' missing policy. Expected messages are compared word for word, so the order of
 * the checks inside create and apply is fixed by these tests as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "preprocess/preprocess.hpp"
#include "support.hpp"

using namespace lunor;
using namespace lunor::testing;

namespace {

struct ConfigCase {
  const char* name;
  PreprocessConfig config;
  const char* error;  // nullptr: the configuration is valid
};

}  // namespace

TEST(PreprocessPipelineCreate, ChecksInOrderWithExactMessages) {
  // The degree of 7 and the reversed quantiles are both invalid. The degree message is expected,
  // so the detrend check runs before the winsorize check.
  PreprocessConfig degree_and_quantiles = with_winsorize(0.6, 0.4);
  degree_and_quantiles.detrend = DetrendPolynomial{7};
  // Both the stl period of 1 and the epsilon of 0 are invalid; deseasonalize is checked before
  // scaling.
  PreprocessConfig period_and_scale = with_scale(0.0, 1.0);
  period_and_scale.deseasonalize = DeseasonalizeStlLike{1};
  // A NaN quantile and an epsilon of -1 are both invalid; the winsorize check runs before the
  // scaling check.
  PreprocessConfig quantiles_and_scale = with_scale(-1.0, 1.0);
  quantiles_and_scale.winsorize = WinsorizeConfig{kNaN, 0.5};
  // All four steps sit at their boundary values here: degree 3, differencing period 1, and
  // quantiles 0 and 1.
  PreprocessConfig all_valid = with_scale(1e-9, 1.4826);
  all_valid.detrend = DetrendPolynomial{3};
  all_valid.deseasonalize = DeseasonalizeDifferencing{1};
  all_valid.winsorize = WinsorizeConfig{0.0, 1.0};

  // Within winsorize, finiteness is checked before the [0, 1] range, and the range before the
  // strict lower < upper order. Within scaling, mad_epsilon is checked before normal_consistency.
  // A lower quantile of -0.0 passes, and UINT64_MAX is printed in full.
  const std::vector<ConfigCase> cases = {
      {"empty", PreprocessConfig{}, nullptr},
      {"all valid", all_valid, nullptr},
      {"linear", with_detrend(DetrendLinear{}), nullptr},
      {"degree 0", with_detrend(DetrendPolynomial{0}), "DetrendMethod::Polynomial degree must be in 1..=3, got 0"},
      {"degree 1", with_detrend(DetrendPolynomial{1}), nullptr},
      {"degree 4", with_detrend(DetrendPolynomial{4}), "DetrendMethod::Polynomial degree must be in 1..=3, got 4"},
      {"huge degree", with_detrend(DetrendPolynomial{UINT64_MAX}),
       "DetrendMethod::Polynomial degree must be in 1..=3, got 18446744073709551615"},
      {"stl period 0", with_deseasonalize(DeseasonalizeStlLike{0}), "Deseasonalize stl_like period must be >= 2, got 0"},
      {"stl period 1", with_deseasonalize(DeseasonalizeStlLike{1}), "Deseasonalize stl_like period must be >= 2, got 1"},
      {"stl period 2", with_deseasonalize(DeseasonalizeStlLike{2}), nullptr},
      {"differencing period 0", with_deseasonalize(DeseasonalizeDifferencing{0}),
       "Deseasonalize differencing period must be >= 1"},
      {"differencing period 1", with_deseasonalize(DeseasonalizeDifferencing{1}), nullptr},
      {"quantiles 0 and 1", with_winsorize(0.0, 1.0), nullptr},
      {"quantiles -0 and 1", with_winsorize(-0.0, 1.0), nullptr},
      {"quantiles equal", with_winsorize(0.5, 0.5),
       "Winsorize quantiles must satisfy lower < upper, got lower=0.5, upper=0.5"},
      {"quantiles reversed", with_winsorize(0.6, 0.4),
       "Winsorize quantiles must satisfy lower < upper, got lower=0.6, upper=0.4"},
      {"lower below 0", with_winsorize(-0.1, 0.5),
       "Winsorize quantiles must satisfy 0.0 <= lower <= upper <= 1.0, got lower=-0.1, upper=0.5"},
      {"upper above 1", with_winsorize(0.1, 1.5),
       "Winsorize quantiles must satisfy 0.0 <= lower <= upper <= 1.0, got lower=0.1, upper=1.5"},
      {"range wins over order", with_winsorize(0.9, 1.5),
       "Winsorize quantiles must satisfy 0.0 <= lower <= upper <= 1.0, got lower=0.9, upper=1.5"},
      {"lower NaN", with_winsorize(kNaN, 0.5), "Winsorize quantiles must be finite values"},
      {"upper infinite", with_winsorize(0.2, kInf), "Winsorize quantiles must be finite values"},
      {"finiteness wins over range", with_winsorize(-0.5, kNaN), "Winsorize quantiles must be finite values"},
      {"epsilon 0", with_scale(0.0, 1.0), "Robust scaling mad_epsilon must be finite and > 0, got 0"},
      {"epsilon -1 with bad consistency", with_scale(-1.0, 0.0),
       "Robust scaling mad_epsilon must be finite and > 0, got -1"},
      {"epsilon NaN with bad consistency", with_scale(kNaN, kNaN),
       "Robust scaling mad_epsilon must be finite and > 0, got NaN"},
      {"epsilon infinite", with_scale(kInf, 1.0), "Robust scaling mad_epsilon must be finite and > 0, got inf"},
      {"consistency 0", with_scale(1e-9, 0.0), "Robust scaling normal_consistency must be finite and > 0, got 0"},
      {"consistency -inf", with_scale(1e-9, -kInf),
       "Robust scaling normal_consistency must be finite and > 0, got -inf"},
      {"consistency negative", with_scale(1e-9, -2.5),
       "Robust scaling normal_consistency must be finite and > 0, got -2.5"},
      {"degree before quantiles", degree_and_quantiles, "DetrendMethod::Polynomial degree must be in 1..=3, got 7"},
      {"period before scale", period_and_scale, "Deseasonalize stl_like period must be >= 2, got 1"},
      {"quantiles before scale", quantiles_and_scale, "Winsorize quantiles must be finite values"},
  };
  // gtest evaluates the message streamed after EXPECT_TRUE only when the expectation fails, so
  // error() is never read from a result that holds a pipeline.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PreprocessPipeline::create(c.config);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      // The kind and the bare message are compared separately, which keeps the exact text
      // independent of how display() formats it.
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Editing c after create changes nothing inside p: the pipeline keeps degree 2 and a lower
// quantile of 0.25.
TEST(PreprocessPipelineCreate, KeepsACopyOfTheConfiguration) {
  PreprocessConfig c = with_winsorize(0.25, 0.75);
  c.detrend = DetrendPolynomial{2};
  const PreprocessPipeline p = pipeline_of(c);
  c.detrend = DetrendLinear{};
  c.winsorize->lower_quantile = 0.5;
  ASSERT_TRUE(p.config().detrend.has_value());
  EXPECT_EQ(*p.config().detrend, DetrendMethod(DetrendPolynomial{2}));
  EXPECT_EQ(p.config().winsorize->lower_quantile, 0.25);
}

TEST(DetrendMethodDebug, NamesAndRecordForm) {
  // The same rendering appears as the detrend detail in the step reports further down.
  EXPECT_EQ(detrend_method_debug(DetrendLinear{}), "Linear");
  EXPECT_EQ(detrend_method_debug(DetrendPolynomial{2}), "Polynomial { degree: 2 }");
}

// Flattening

TEST(PreprocessFlatten, NoStepGivesTheRowMajorCopyInEveryLayout) {
  // n = 3, d = 2: a_t in dimension 0, b_t in dimension 1.
  const std::vector<double> row_major{10, 20, 11, 21, 12, 22};
  // With no step configured, every layout gives the row-major copy, an all-zero mask and an empty
  // report. The rebuilt view is C-contiguous and carries no mask because no cell is missing.
  const PreprocessPipeline p = pipeline_of(PreprocessConfig{});
  for (Layout layout : {Layout::C, Layout::F, Layout::StridedAsF}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const Stored s = store(row_major, 3, 2, layout);
    auto view = view_of(s, 3, 2);
    ASSERT_TRUE(view.ok());
    auto r = p.apply(*view);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(same_cells(r->values, row_major));
    EXPECT_EQ(r->mask, std::vector<std::uint8_t>(6, 0));
    EXPECT_TRUE(r->report.empty());
    EXPECT_EQ(r->n, 3u);
    EXPECT_EQ(r->d, 2u);
    auto out = r->as_view();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(std::holds_alternative<CContiguous>(out->layout()));
    EXPECT_FALSE(out->missing_mask().has_value());
    for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(out->values().get(i), row_major[i]);
  }
}

// With n = 3 and d = 2 the columns are a = [1, 2, 3] and b = [4, 5, 6], so the row-major copy is
// [1, 4, 2, 5, 3, 6].
TEST(PreprocessFlatten, FortranStorageIsTransposedToRowMajor) {
  // Stored as [a0, a1, a2, b0, b1, b2].
  const std::vector<double> stored{1, 2, 3, 4, 5, 6};
  auto view = TimeSeriesView::from_f64(stored, 3, 2, FContiguous{}, std::nullopt, TimeIndexNone{},
                                       MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  auto r = pipeline_of(PreprocessConfig{}).apply(*view);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_cells(r->values, {1, 4, 2, 5, 3, 6}));
}

TEST(PreprocessFlatten, OverlappingStridesReadTheSameStorageTwice) {
  // Strides the view constructor accepts: cell (t, j) reads index t + j.
  const std::vector<double> stored{0, 1, 2, 3, 4, 5};
  // With strides (1, 1), cells (0,0) to (2,1) read indices 0, 1, 1, 2, 2, 3.
  auto view = TimeSeriesView::from_f64(stored, 3, 2, Strided{1, 1}, std::nullopt, TimeIndexNone{},
                                       MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  auto r = pipeline_of(PreprocessConfig{}).apply(*view);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_cells(r->values, {0, 1, 1, 2, 2, 3}));
}

TEST(PreprocessFlatten, Float32IsWidenedExactly) {
  const std::vector<float> stored{0.1f, -3.25f, 16777217.0f, 1e-30f};
  // The F layout with n = d = 2 puts 0.1f and -3.25f in column 0 and the other two values in
  // column 1. The row-major order is therefore 0.1f, 16777217.0f, -3.25f, 1e-30f, each widened
  // with static_cast as the expected values are.
  auto view = TimeSeriesView::create(SeriesValues::f32(stored), 2, 2, FContiguous{}, std::nullopt, TimeIndexNone{},
                                     MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  auto r = pipeline_of(PreprocessConfig{}).apply(*view);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_cells(r->values, {static_cast<double>(0.1f), static_cast<double>(16777217.0f),
                                     static_cast<double>(-3.25f), static_cast<double>(1e-30f)}));
}

TEST(PreprocessFlatten, MaskedOrNaNCellsBecomeMissingFollowingTheLayout) {
  // Row-major grid, n = 3, d = 2; cell (0, 1) holds 5 but is masked, cell
  // (2, 0) is NaN with mask 0.
  const std::vector<double> row_major{1, 5, 2, 6, kNaN, 7};
  const std::vector<std::uint8_t> row_major_mask{0, 1, 0, 0, 0, 0};
  for (Layout layout : {Layout::C, Layout::F, Layout::StridedAsF}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const Stored s = store(row_major, 3, 2, layout, row_major_mask);
    auto view = view_of(s, 3, 2, MissingPolicy::Ignore);
    ASSERT_TRUE(view.ok());
    auto r = pipeline_of(PreprocessConfig{}).apply(*view);
    ASSERT_TRUE(r.ok());
    // The masked 5 at row-major cell 1 is replaced by NaN, and the output mask marks cells 1 and 4
    // in every layout.
    EXPECT_TRUE(same_cells(r->values, {1, kNaN, 2, 6, kNaN, 7}));
    EXPECT_EQ(r->mask, (std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0}));
  }
}

// Building the view accepts these strides; apply refuses them when it reads the cells. In "past
// the end", cell (2, 1) reads 2*2 + 1*3 = 7, past the 6 stored cells. The huge row stride gives 1
// * INT64_MAX for t = 1.
TEST(PreprocessFlatten, StridesOutsideTheBufferAreRefused) {
  struct Case {
    const char* name;
    std::uint64_t n, d;
    Strided layout;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"negative column stride", 2, 2, Strided{1, -1},
       "strided index became negative in preprocessing at t=0, j=1: idx=-1"},
      {"negative row stride", 3, 1, Strided{-2, 1},
       "strided index became negative in preprocessing at t=1, j=0: idx=-2"},
      {"past the end", 3, 2, Strided{2, 3},
       "source index out of bounds for preprocess input: idx=7, len=6, t=2, j=1, "
       "layout=Strided { row_stride: 2, col_stride: 3 }"},
      {"huge row stride", 2, 1, Strided{INT64_MAX, 1},
       "source index out of bounds for preprocess input: idx=9223372036854775807, len=2, t=1, j=0, "
       "layout=Strided { row_stride: 9223372036854775807, col_stride: 1 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer holds exactly n*d cells, so any index of n*d or more is out of bounds.
    const std::vector<double> stored(c.n * c.d, 1.0);
    auto view = TimeSeriesView::from_f64(stored, c.n, c.d, c.layout, std::nullopt, TimeIndexNone{},
                                         MissingPolicy::Error);
    ASSERT_TRUE(view.ok());
    auto r = pipeline_of(PreprocessConfig{}).apply(*view);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Result record and as_view

TEST(PreprocessedSeries, KeepsItsOwnCopyOfTheTimeIndex) {
  std::vector<std::int64_t> stamps{5, 9, 30};
  const std::vector<double> v{1, 2, 3};
  auto view = TimeSeriesView::from_f64(v, 3, 1, CContiguous{}, std::nullopt, TimeIndexExplicit{stamps},
                                       MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  auto r = pipeline_of(PreprocessConfig{}).apply(*view);
  ASSERT_TRUE(r.ok());
  // The caller's stamps are overwritten after apply, yet the rebuilt view still shows 5, 9 and 30,
  // so the result owns its time index.
  stamps.assign({0, 0, 0});
  auto out = r->as_view();
  ASSERT_TRUE(out.ok());
  const auto* e = std::get_if<TimeIndexExplicit>(&out->time());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::vector<std::int64_t>(e->stamps.begin(), e->stamps.end()), (std::vector<std::int64_t>{5, 9, 30}));

  // A uniform index passes through with its start and step (-7 and 3) unchanged.
  auto uview = TimeSeriesView::from_f64(v, 3, 1, CContiguous{}, std::nullopt, TimeIndexUniform{-7, 3},
                                        MissingPolicy::Error);
  ASSERT_TRUE(uview.ok());
  auto ur = pipeline_of(PreprocessConfig{}).apply(*uview);
  ASSERT_TRUE(ur.ok());
  auto uout = ur->as_view();
  ASSERT_TRUE(uout.ok());
  const auto* u = std::get_if<TimeIndexUniform>(&uout->time());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->t0_ns, -7);
  EXPECT_EQ(u->dt_ns, 3);
}

TEST(PreprocessedSeries, ViewCarriesTheMaskOnlyWhenACellIsMissing) {
  const std::vector<double> v{1, kNaN, 3, 4};
  // The Drop policy survives into the result. The rebuilt view carries a mask with 1 at the NaN
  // cell and counts one missing cell.
  auto view = TimeSeriesView::from_f64(v, 4, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Drop);
  ASSERT_TRUE(view.ok());
  auto r = pipeline_of(PreprocessConfig{}).apply(*view);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->missing_policy, MissingPolicy::Drop);
  auto out = r->as_view();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->missing_mask().has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(out->missing_mask()->begin(), out->missing_mask()->end()),
            (std::vector<std::uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(out->missing_policy(), MissingPolicy::Drop);
  EXPECT_EQ(out->effective_missing_count(), 1u);
}

TEST(PreprocessedSeries, ViewRefusesWhatAStepBrokeUnderAnyPolicy) {
  // Differencing two huge values of opposite sign overflows to an infinity.
  PreprocessConfig diff;
  diff.deseasonalize = DeseasonalizeDifferencing{1};
  // The difference 1.5e308 - (-1.5e308) = 3e308 exceeds the double range and becomes +inf at index
  // 1. apply still succeeds, and as_view refuses the infinity under Ignore as well, so infinities
  // are not treated as missing.
  const std::vector<double> v{-1.5e308, 1.5e308};
  for (auto policy : {MissingPolicy::Error, MissingPolicy::Ignore}) {
    auto view = TimeSeriesView::from_f64(v, 2, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, policy);
    ASSERT_TRUE(view.ok());
    auto r = pipeline_of(diff).apply(*view);
    ASSERT_TRUE(r.ok());
    auto out = r->as_view();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(),
              "non-finite value encountered: index=1, value=+inf; TimeSeriesView does not accept infinities");
  }

  // A linear fit whose sums overflow turns every cell NaN: under
  // MissingPolicy::Error the rebuilt view refuses it as missing data.
  PreprocessConfig linear;
  linear.detrend = DetrendLinear{};
  const std::vector<double> big{1e308, 1e308, 1e308};
  auto view = TimeSeriesView::from_f64(big, 3, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  // apply accepts this overflow as well; only as_view reports it.
  auto r = pipeline_of(linear).apply(*view);
  ASSERT_TRUE(r.ok());
  auto out = r->as_view();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "missing data encountered with MissingPolicy::Error: effective_missing_count=3, mask_missing_count=0, "
            "nan_missing_count=3, first_missing_index=0");
}

// Step sequence and reports

TEST(PreprocessApply, ReportsEveryConfiguredStepInFixedOrder) {
  // The step order in the report is detrend, deseasonalize, winsorize and then robust_scale, even
  // though all assigns robust_scale first. A mad_epsilon of 1e-9 is printed in fixed notation and
  // a consistency of 2.0 as 2. Differencing also names its unchanged warmup prefix [0, period).
  struct Case {
    const char* name;
    PreprocessConfig config;
    std::vector<StepReport> report;
  };
  PreprocessConfig all;
  all.robust_scale = RobustScaleConfig{1e-9, 1.4826};
  all.winsorize = WinsorizeConfig{0.01, 0.99};
  all.deseasonalize = DeseasonalizeStlLike{2};
  all.detrend = DetrendPolynomial{2};
  PreprocessConfig diff_scale;
  diff_scale.deseasonalize = DeseasonalizeDifferencing{3};
  diff_scale.robust_scale = RobustScaleConfig{0.5, 2.0};
  const std::vector<Case> cases = {
      {"all four",
       all,
       {{"detrend", {"method=Polynomial { degree: 2 }"}},
        {"deseasonalize", {"method=stl_like, period=2, trend_window=5, iterations=2"}},
        {"winsorize", {"lower_quantile=0.01, upper_quantile=0.99"}},
        {"robust_scale", {"mad_epsilon=0.000000001, normal_consistency=1.4826"}}}},
      {"linear", with_detrend(DetrendLinear{}), {{"detrend", {"method=Linear"}}}},
      {"differencing and scale",
       diff_scale,
       {{"deseasonalize", {"differencing period=3; warmup prefix [0, 3) left unchanged"}},
        {"robust_scale", {"mad_epsilon=0.5, normal_consistency=2"}}}},
      {"whole quantiles", with_winsorize(0.0, 1.0), {{"winsorize", {"lower_quantile=0, upper_quantile=1"}}}},
  };
  // One 10-cell series is shared by all cases, and each case builds its own pipeline.
  const std::vector<double> v{3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
  auto view = TimeSeriesView::from_f64(v, 10, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pipeline_of(c.config).apply(*view);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->report, c.report);
  }
}

TEST(PreprocessApply, StepsSkippingEveryDimensionStillReport) {
  PreprocessConfig all;
  all.detrend = DetrendPolynomial{3};
  all.deseasonalize = DeseasonalizeStlLike{2};
  all.winsorize = WinsorizeConfig{0.1, 0.9};
  all.robust_scale = RobustScaleConfig{1e-9, 1.4826};
  // All 8 cells are NaN under Ignore, so every step has nothing to work on in either dimension.
  // All four still report, the cells stay NaN and the whole mask is 1.
  const std::vector<double> v(8, kNaN);
  auto view = TimeSeriesView::from_f64(v, 4, 2, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Ignore);
  ASSERT_TRUE(view.ok());
  auto r = pipeline_of(all).apply(*view);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->report.size(), 4u);
  EXPECT_EQ(r->report[0].step, "detrend");
  EXPECT_EQ(r->report[3].step, "robust_scale");
  EXPECT_TRUE(same_cells(r->values, v));
  EXPECT_EQ(r->mask, std::vector<std::uint8_t>(8, 1));
}

TEST(PreprocessApply, StepsRunInFixedOrderWhateverTheirEffect) {
  // Differencing first and then scaling differs from the reverse; the fixed
  // order is deseasonalize before robust_scale.
  PreprocessConfig c;
  c.robust_scale = RobustScaleConfig{1e-9, 1.0};
  c.deseasonalize = DeseasonalizeDifferencing{1};
  const std::vector<double> v{0, 1, 3, 6, 10};
  auto view = TimeSeriesView::from_f64(v, 5, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  // The warmup cell keeps its value 0, and the later cells become the successive differences.
  auto r = pipeline_of(c).apply(*view);
  ASSERT_TRUE(r.ok());
  // Differenced: [0, 1, 2, 3, 4]; median 2, deviations [2, 1, 0, 1, 2], mad 1.
  EXPECT_TRUE(same_cells(r->values, {-2, -1, 0, 1, 2}));
}

// Differencing with period 4 on 4 cells is refused with only that message, and the caller's buffer
// is left untouched.
TEST(PreprocessApply, AFailingStepReturnsOnlyItsErrorAndThePipelineStaysUsable) {
  PreprocessConfig c;
  c.winsorize = WinsorizeConfig{0.1, 0.9};
  c.deseasonalize = DeseasonalizeDifferencing{4};
  const PreprocessPipeline p = pipeline_of(c);
  const std::vector<double> short_series{1, 2, 3, 4};
  const std::vector<double> before = short_series;
  auto view = TimeSeriesView::from_f64(short_series, 4, 1, CContiguous{}, std::nullopt, TimeIndexNone{},
                                       MissingPolicy::Error);
  ASSERT_TRUE(view.ok());
  auto r = p.apply(*view);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "deseasonalize differencing requires period < n, got period=4, n=4");
  EXPECT_EQ(short_series, before);

  const std::vector<double> longer{1, 2, 3, 4, 5};
  auto view2 = TimeSeriesView::from_f64(longer, 5, 1, CContiguous{}, std::nullopt, TimeIndexNone{},
                                        MissingPolicy::Error);
  ASSERT_TRUE(view2.ok());
  // The same pipeline then succeeds on 5 cells. Differencing gives [1, 2, 3, 4, 5-1]. Winsorizing
  // at 0.1/0.9 clamps to ranks 0 and 4, which are 1 and 4, so nothing changes and both steps
  // report.
  auto r2 = p.apply(*view2);
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(same_cells(r2->values, {1, 2, 3, 4, 4}));
  EXPECT_EQ(r2->report.size(), 2u);
}
