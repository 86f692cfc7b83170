/*
 * Checks the preprocessing steps and the shared median and moving-average routines against small
 * reference versions written here column by column. Each reference works on columns split out of a
 * row-major grid by columns_of, and row_major_of joins them back into the cell order that the
 * pipeline's output is compared against. run stores a grid in a chosen layout, wraps it in a view
 * and applies a pipeline built from a config, so one expected grid can be checked in every layout.
 * Other tests pin exact cells, error kinds and messages for edge cases: missing cells, signed
 * zeros, too few samples, period limits and an overflowing scale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "preprocess/preprocess.hpp"
#include "support.hpp"

using namespace lunor;
using namespace lunor::testing;

namespace {

using Col = std::vector<double>;

// Column-wise reference computations, written straight from the formulas.

std::vector<Col> columns_of(const std::vector<double>& row_major, std::size_t n, std::size_t d) {
  // Cell (t, j) sits at t * d + j in the row-major input; with d = 3, row 2 of dimension 1 is
  // index 7.
  std::vector<Col> cols(d, Col(n));
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t j = 0; j < d; ++j) cols[j][t] = row_major[t * d + j];
  }
  return cols;
}

// Reads the row count from the first column, so at least one column is needed; the result uses the
// same t * d + j order that columns_of reads.
std::vector<double> row_major_of(const std::vector<Col>& cols) {
  const std::size_t d = cols.size();
  const std::size_t n = cols[0].size();
  std::vector<double> out(n * d);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t j = 0; j < d; ++j) out[t * d + j] = cols[j][t];
  }
  return out;
}

// Ordinary least squares of x on the row index over present cells only, so a missing row keeps its
// index out of the sums instead of renumbering the rows after it. For 1, 3, 5, 7: m = 4, st = 6,
// sx = 16, stt = 14, stx = 34, det = 20, slope = 40 / 20 = 2 and intercept = (16 - 12) / 4 = 1,
// leaving all zeros.
void ref_linear(Col& x) {
  double st = 0, sx = 0, stt = 0, stx = 0, m = 0;
  for (std::size_t t = 0; t < x.size(); ++t) {
    if (std::isnan(x[t])) continue;
    const double tf = static_cast<double>(t);
    st = st + tf;
    sx = sx + x[t];
    stt = stt + tf * tf;
    stx = stx + tf * x[t];
    m = m + 1;
  }
  // A column with no present cell is returned untouched, as the pipeline does.
  if (m == 0) return;
  const double det = stt * m - st * st;
  const double slope = (stx * m - st * sx) / det;
  const double intercept = (sx - st * slope) / m;
  for (std::size_t t = 0; t < x.size(); ++t) {
    if (!std::isnan(x[t])) x[t] = x[t] - (static_cast<double>(t) * slope + intercept);
  }
}

// The first p rows of each column are kept as they are; later rows become x[t] - x[t - p], e.g. p
// = 2 turns 1, 2, 4, 7, 11 into 1, 2, 3, 5, 7.
void ref_differencing(std::vector<Col>& cols, std::size_t p) {
  for (Col& x : cols) {
    // The copy is needed because once t - p >= p, x[t - p] has already been overwritten with a
    // difference.
    const Col c = x;
    for (std::size_t t = p; t < x.size(); ++t) x[t] = c[t] - c[t - p];  // NaN propagates by itself
  }
}

// Two passes: the trend is a moving average with window w, first of x and then of the previous
// pass's adjusted series. Each phase t % p gets the mean of x minus trend over its present cells,
// and the centred phase means are subtracted from x.
void ref_stl(Col& x, std::size_t p, std::size_t w) {
  Col trend = ref_moving_average(x, w);
  Col adjusted(x.size());
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) trend = ref_moving_average(adjusted, w);
    std::vector<double> sum(p, 0.0), count(p, 0.0), seasonal(p);
    for (std::size_t t = 0; t < x.size(); ++t) {
      const double dt = x[t] - trend[t];
      if (!std::isnan(dt)) {
        sum[t % p] = sum[t % p] + dt;
        count[t % p] = count[t % p] + 1;
      }
    }
    // A phase with no present cell counts as 0 in this mean. Subtracting it makes the p seasonal
    // values sum to zero.
    double centre = 0;
    for (std::size_t k = 0; k < p; ++k) centre = centre + (count[k] > 0 ? sum[k] / count[k] : 0.0);
    centre = centre / static_cast<double>(p);
    for (std::size_t k = 0; k < p; ++k) seasonal[k] = (count[k] > 0 ? sum[k] / count[k] : 0.0) - centre;
    // A missing x stays missing, because subtracting a seasonal value from NaN gives NaN.
    for (std::size_t t = 0; t < x.size(); ++t) adjusted[t] = x[t] - seasonal[t % p];
  }
  x = adjusted;
}

// Drops NaN cells before sorting, so each quantile or median is taken over present values only.
Col sorted_present(const Col& x) {
  Col v;
  for (double e : x) {
    if (!std::isnan(e)) v.push_back(e);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// The caller must pass a non-empty sorted column; for m = 4 this averages indices 1 and 2.
double ref_median(const Col& sorted) {
  const std::size_t m = sorted.size();
  return m % 2 == 1 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) * 0.5;
}

void ref_winsorize(Col& x, double lower, double upper) {
  const Col s = sorted_present(x);
  if (s.empty()) return;
  const double m = static_cast<double>(s.size());
  // Indices ceil(q*m) - 1 for quantiles strictly inside (0, 1).
  const double lo = s[static_cast<std::size_t>(std::ceil(lower * m)) - 1];
  // With six present values -50, 1, 2, 3, 4, 50 and quantiles 0.2 and 0.8: ceil(1.2) - 1 = 1 and
  // ceil(4.8) - 1 = 4, so the bounds are 1 and 4.
  const double hi = s[static_cast<std::size_t>(std::ceil(upper * m)) - 1];
  for (double& e : x) {
    if (!std::isnan(e)) e = std::min(hi, std::max(lo, e));
  }
}

// Centres on the median of the present values and divides by the median absolute deviation times
// c. For 1, 2, 3, 4, 100: the median is 3, the sorted deviations are 0, 1, 1, 2, 97, the MAD is 1
// and the scale is c.
void ref_robust_scale(Col& x, double eps, double c) {
  const Col s = sorted_present(x);
  if (s.empty()) return;
  const double med = ref_median(s);
  Col dev;
  for (double e : s) dev.push_back(std::fabs(e - med));
  std::sort(dev.begin(), dev.end());
  const double scaled = ref_median(dev) * c;
  // The floor eps keeps a constant column, whose MAD is 0, from being divided by zero.
  const double scale = scaled < eps ? eps : scaled;
  for (double& e : x) {
    if (!std::isnan(e)) e = (e - med) / scale;
  }
}

// A failed view is returned as its error before any pipeline runs. The missing-value policy
// defaults to Ignore, which lets NaN cells through to the steps.
Result<PreprocessedSeries> run(const PreprocessConfig& config, const std::vector<double>& row_major, std::uint64_t n,
                               std::uint64_t d, Layout layout = Layout::C,
                               MissingPolicy policy = MissingPolicy::Ignore) {
  const Stored s = store(row_major, n, d, layout);
  auto view = view_of(s, n, d, policy);
  if (!view.ok()) return view.error();
  return pipeline_of(config).apply(*view);
}

// n = 9, d = 3: a noisy trend, a seasonal pattern with missing cells, and a
// column with an outlier.
const std::uint64_t kN = 9;
const std::uint64_t kD = 3;
// Row-major, three cells per row. Dimension 1 is missing at rows 2 and 7, and dimension 2 at row
// 6.
const std::vector<double> kGrid{
    0.5,  3.0,  -1.0,   //
    1.75, -2.0, 0.25,   //
    2.5,  kNaN, 0.5,    //
    3.0,  3.5,  -0.75,  //
    4.25, -1.0, 40.0,   //
    5.5,  0.5,  0.0,    //
    6.0,  3.25, kNaN,   //
    7.75, kNaN, 1.5,    //
    8.5,  0.75, -0.5,   //
};

}  // namespace

// Shared numeric routines

namespace {

// Turns a failed call into a test failure and gives nullopt then. A successful call on an empty
// span also gives nullopt.
std::optional<double> median(std::span<const double> values) {
  auto r = median_of_slice(values);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::nullopt;
}

// As above, with an empty vector standing in for a failed call.
std::vector<double> moving(std::span<const double> series, std::uint64_t window) {
  auto r = centered_moving_average_ignore_nan(series, window);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<double>{};
}

}  // namespace

// An even count averages its two middle values: 1, 3, 4, 10 gives 3.5. The last check shows the
// input keeps its order.
TEST(MedianOfSlice, EmptyOddEvenAndUnchangedInput) {
  EXPECT_FALSE(median({}).has_value());
  const std::vector<double> one{7.5};
  EXPECT_EQ(median(one), 7.5);
  const std::vector<double> odd{9, 1, 5};
  EXPECT_EQ(median(odd), 5.0);
  const std::vector<double> even{4, 1, 3, 10};
  EXPECT_EQ(median(even), 3.5);
  EXPECT_EQ(odd, (std::vector<double>{9, 1, 5}));
}

TEST(MedianOfSlice, NegativeZeroSortsBeforePositiveZero) {
  // In total order [-0, -0, +0, +0, 5]: the middle is +0. A sort by `<` alone
  // may leave the input order and pick -0.
  const std::vector<double> v{0.0, 0.0, -0.0, -0.0, 5.0};
  auto m = median(v);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(std::signbit(*m));
  // Sorted in total order this is -1, -0, -0, +0, 5, so the middle cell is -0.
  const std::vector<double> w{-0.0, -0.0, 0.0, 5.0, -1.0};
  EXPECT_TRUE(std::signbit(*median(w)));
}

// Each output averages the present cells within half a window on either side, clipped at the ends.
// With window 3 on 1, 2, NaN, 4, row 1 averages 1 and 2 to 1.5. A window holding no number gives
// NaN.
TEST(CenteredMovingAverage, ClipsAtTheEndsAndSkipsNaN) {
  const std::vector<double> x{1, 2, kNaN, 4};
  EXPECT_TRUE(same_cells(moving(x, 3), {1.5, 1.5, 3, 4}));
  const std::vector<double> gap{kNaN, kNaN, kNaN, 8};
  EXPECT_TRUE(same_cells(moving(gap, 3), {kNaN, kNaN, 8, 8}));
  const std::vector<double> y{1, 2, 3, 4, 5};
  EXPECT_TRUE(same_cells(moving(y, 5), {2, 2.5, 3, 3.5, 4}));
  // An even window behaves as the next odd one; a huge window covers everything.
  EXPECT_TRUE(same_cells(moving(y, 4), moving(y, 5)));
  // A window far longer than the column averages every row at every position: the mean of 1 to 5
  // is 3.
  EXPECT_TRUE(same_cells(moving(y, UINT64_MAX), {3, 3, 3, 3, 3}));
  // Window 1 averages each cell with itself alone.
  EXPECT_TRUE(same_cells(moving(y, 1), y));
}

// Every step against the reference, in every layout, with d > 1 and missing cells

TEST(PreprocessSteps, MatchReferenceInEveryLayout) {
  // expected is the reference result in row-major order, compared against the pipeline's values in
  // each layout.
  struct Case {
    const char* name;
    PreprocessConfig config;
    std::vector<double> expected;
  };
  std::vector<Case> cases;
  {
    auto cols = columns_of(kGrid, kN, kD);
    for (Col& c : cols) ref_linear(c);
    cases.push_back({"linear detrend", with_detrend(DetrendLinear{}), row_major_of(cols)});
  }
  {
    auto cols = columns_of(kGrid, kN, kD);
    ref_differencing(cols, 2);
    cases.push_back({"differencing", with_deseasonalize(DeseasonalizeDifferencing{2}), row_major_of(cols)});
  }
  {
    auto cols = columns_of(kGrid, kN, kD);
    for (Col& c : cols) ref_stl(c, 3, 7);
    // Window 7 is 2 * 3 + 1, the trend window the pipeline reports for period 3 when n = 9.
    cases.push_back({"stl_like", with_deseasonalize(DeseasonalizeStlLike{3}), row_major_of(cols)});
  }
  {
    auto cols = columns_of(kGrid, kN, kD);
    for (Col& c : cols) ref_winsorize(c, 0.2, 0.8);
    cases.push_back({"winsorize", with_winsorize(0.2, 0.8), row_major_of(cols)});
  }
  {
    auto cols = columns_of(kGrid, kN, kD);
    for (Col& c : cols) ref_robust_scale(c, 1e-9, 1.4826);
    cases.push_back({"robust scale", with_scale(1e-9, 1.4826), row_major_of(cols)});
  }
  {
    // Linear detrend, then stl_like on the residuals, then robust scale.
    auto cols = columns_of(kGrid, kN, kD);
    // The expected cells come from detrend, then stl_like, then scale. The config sets these
    // fields in a different order, so the step order does not follow the order of assignment.
    for (Col& c : cols) {
      ref_linear(c);
      ref_stl(c, 2, 5);
      ref_robust_scale(c, 0.25, 1.0);
    }
    PreprocessConfig chain = with_scale(0.25, 1.0);
    chain.deseasonalize = DeseasonalizeStlLike{2};
    chain.detrend = DetrendLinear{};
    cases.push_back({"chain", chain, row_major_of(cols)});
  }
  for (const auto& c : cases) {
    // The same grid must give the same cells whatever layout it is stored in.
    for (Layout layout : {Layout::C, Layout::F, Layout::StridedAsF}) {
      SCOPED_TRACE(std::string(c.name) + " layout " + std::to_string(static_cast<int>(layout)));
      auto r = run(c.config, kGrid, kN, kD, layout);
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_TRUE(same_cells(r->values, c.expected));
    }
  }
}

// No reference here: layouts F and StridedAsF are compared with layout C.
TEST(PreprocessSteps, PolynomialDetrendIsTheSameInEveryLayout) {
  PreprocessConfig all;
  all.detrend = DetrendPolynomial{3};
  all.winsorize = WinsorizeConfig{0.1, 0.9};
  auto c = run(all, kGrid, kN, kD, Layout::C);
  ASSERT_TRUE(c.ok()) << c.error().display();
  for (Layout layout : {Layout::F, Layout::StridedAsF}) {
    auto r = run(all, kGrid, kN, kD, layout);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(same_cells(r->values, c->values));
  }
  // Each dimension is fitted on its own: the first column alone gives the
  // same cells.
  std::vector<double> first;
  // Dimension 0 of row t is kGrid[t * kD].
  for (std::uint64_t t = 0; t < kN; ++t) first.push_back(kGrid[t * kD]);
  auto alone = run(all, first, kN, 1);
  ASSERT_TRUE(alone.ok());
  for (std::uint64_t t = 0; t < kN; ++t) EXPECT_EQ(alone->values[t], c->values[t * kD]) << t;
}

// Detrend

TEST(Detrend, LinearRemovesAStraightLine) {
  // An exact line leaves exact zeros. For a constant column only nearness is checked, allowing
  // rounding.
  auto r = run(with_detrend(DetrendLinear{}), {1, 3, 5, 7}, 4, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_cells(r->values, {0, 0, 0, 0}));
  auto c = run(with_detrend(DetrendLinear{}), {2.5, 2.5, 2.5}, 3, 1);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(near_cells(c->values, {0, 0, 0}, 1e-15));
}

TEST(Detrend, MissingCellKeepsTheRowIndicesOfTheOthers) {
  // x = 2t + 1 with row 2 missing: a fit on re-numbered rows would leave a
  // residual at rows 3 and 4.
  auto r = run(with_detrend(DetrendLinear{}), {1, 3, kNaN, 7, 9}, 5, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_cells(r->values, {0, 0, kNaN, 0, 0}));
  // x = t squared with row 2 missing: a quadratic fit on the original row indices leaves zeros
  // near 1e-12.
  auto q = run(with_detrend(DetrendPolynomial{2}), {0, 1, kNaN, 9, 16, 25}, 6, 1);
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(near_cells(q->values, {0, 0, kNaN, 0, 0, 0}, 1e-12));
}

TEST(Detrend, PolynomialRemovesPolynomialsOfItsDegree) {
  // Dimension 0: t^2; dimension 1: a cubic; stored column-major.
  std::vector<double> grid;
  // Each row pushes dimension 0 then dimension 1, so values[2t] and values[2t + 1] below are row t
  // of each dimension.
  for (int t = 0; t < 10; ++t) {
    grid.push_back(static_cast<double>(t * t));
    grid.push_back(0.5 * t * t * t - 2.0 * t * t + 3.0 * t - 7.0);
  }
  auto q = run(with_detrend(DetrendPolynomial{2}), grid, 10, 2, Layout::F);
  ASSERT_TRUE(q.ok());
  for (int t = 0; t < 10; ++t) EXPECT_NEAR(q->values[2 * t], 0.0, 1e-9) << t;
  auto c = run(with_detrend(DetrendPolynomial{3}), grid, 10, 2, Layout::F);
  ASSERT_TRUE(c.ok());
  for (int t = 0; t < 10; ++t) EXPECT_NEAR(c->values[2 * t + 1], 0.0, 1e-9) << t;
  // Degree 1 is the linear fit up to rounding.
  auto p1 = run(with_detrend(DetrendPolynomial{1}), kGrid, kN, kD);
  auto lin = run(with_detrend(DetrendLinear{}), kGrid, kN, kD);
  ASSERT_TRUE(p1.ok() && lin.ok());
  EXPECT_TRUE(near_cells(p1->values, lin->values, 1e-12));
}

TEST(Detrend, PolynomialMatchesALeastSquaresFit) {
  // Least squares of degree 2 through (t, x) for t = 0..5, solved here in
  // long double by Cramer's rule on the normal equations.
  const std::vector<double> x{2.0, -1.0, 4.0, 3.5, 0.0, 6.25};
  long double s[5] = {0, 0, 0, 0, 0};
  long double b[3] = {0, 0, 0};
  // s[k] sums t^k for k = 0..4 and b[k] sums t^k times x for k = 0..2, the entries of the degree-2
  // normal equations.
  for (int t = 0; t < 6; ++t) {
    long double p = 1;
    for (int k = 0; k < 5; ++k) {
      s[k] += p;
      if (k < 3) b[k] += p * x[t];
      p *= t;
    }
  }
  // Determinant by cofactor expansion along the first row.
  auto det3 = [](long double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  // Normal matrix a[r][c] = s[r + c].
  long double a[3][3] = {{s[0], s[1], s[2]}, {s[1], s[2], s[3]}, {s[2], s[3], s[4]}};
  const long double den = det3(a);
  long double coef[3];
  for (int k = 0; k < 3; ++k) {
    long double m[3][3];
    for (int r = 0; r < 3; ++r) {
      // Cramer's rule: column k is replaced by b, and coef[k] is the ratio of determinants.
      for (int c = 0; c < 3; ++c) m[r][c] = (c == k) ? b[r] : a[r][c];
    }
    coef[k] = det3(m) / den;
  }
  std::vector<double> expected;
  for (int t = 0; t < 6; ++t) {
    // The residual is computed in long double and only then rounded to double.
    expected.push_back(static_cast<double>(x[t] - (coef[0] + coef[1] * t + coef[2] * t * t)));
  }
  auto r = run(with_detrend(DetrendPolynomial{2}), x, 6, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(near_cells(r->values, expected, 1e-12));
}

// A degree-k fit needs k + 1 present cells, and linear needs 2. The message names the failing
// dimension: in the first case dimension 1 has only the value 5.
TEST(Detrend, TooFewPresentCellsNameTheDimension) {
  struct Case {
    const char* name;
    DetrendMethod method;
    std::vector<double> grid;  // d = 2
    const char* error;
  };
  const std::vector<Case> cases = {
      {"linear, one cell", DetrendLinear{}, {1, kNaN, 2, 5, 3, kNaN},
       "detrend linear requires at least 2 valid samples for dimension 1"},
      {"linear, single row", DetrendLinear{}, {1, 2},
       "detrend linear requires at least 2 valid samples for dimension 0"},
      {"quadratic, two cells", DetrendPolynomial{2}, {1, kNaN, 2, 5, kNaN, 6},
       "detrend polynomial degree 2 requires at least 3 valid samples for dimension 0"},
      {"cubic, three cells", DetrendPolynomial{3}, {1, 1, 2, 2, 3, 3},
       "detrend polynomial degree 3 requires at least 4 valid samples for dimension 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(with_detrend(c.method), c.grid, c.grid.size() / 2, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A dimension without any present cell is left alone.
  auto ok = run(with_detrend(DetrendPolynomial{1}), {1, kNaN, 3, kNaN, 5, kNaN}, 3, 2);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(near_cells(ok->values, {0, kNaN, 0, kNaN, 0, kNaN}, 1e-12));
}

// Deseasonalize

TEST(Deseasonalize, DifferencingKeepsTheWarmupPrefix) {
  // With period 2, rows 2 to 4 become 4 - 1, 7 - 2 and 11 - 4.
  auto r = run(with_deseasonalize(DeseasonalizeDifferencing{2}), {1, 2, 4, 7, 11}, 5, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_cells(r->values, {1, 2, 3, 5, 7}));
  // n = 2 with period 1 is the smallest accepted case.
  auto two = run(with_deseasonalize(DeseasonalizeDifferencing{1}), {4, 1.5}, 2, 1);
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(same_cells(two->values, {4, -2.5}));
}

TEST(Deseasonalize, DifferencingFromAMissingCellLeavesNaNWithMaskZero) {
  // Dimension 0 is 1, NaN, 5, 9 and dimension 1 is 10, 20, 40, 80.
  auto r = run(with_deseasonalize(DeseasonalizeDifferencing{2}), {1, 10, kNaN, 20, 5, 40, 9, 80}, 4, 2);
  ASSERT_TRUE(r.ok());
  // Row 3 differences against the missing row 1 in dimension 0.
  EXPECT_TRUE(same_cells(r->values, {1, 10, kNaN, 20, 4, 30, kNaN, 60}));
  // Only the input's missing cell is flagged. The NaN produced at row 3 of dimension 0 keeps mask
  // 0.
  EXPECT_EQ(r->mask, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0, 0, 0}));
}

TEST(Deseasonalize, StlLikeAlternatingSeries) {
  auto r = run(with_deseasonalize(DeseasonalizeStlLike{2}), {1, 5, 1, 5, 1, 5, 1, 5}, 8, 1);
  ASSERT_TRUE(r.ok());
  for (int t = 0; t < 8; ++t) {
    // Each phase is shifted by one constant: the seasonal values come to -3479/1800 and
    // +3479/1800, which sum to zero as the centring requires.
    EXPECT_NEAR(r->values[t], (t % 2 == 0 ? 5279.0 : 5521.0) / 1800.0, 1e-12) << t;
  }
  ASSERT_EQ(r->report.size(), 1u);
  EXPECT_EQ(r->report[0].params, std::vector<std::string>{"method=stl_like, period=2, trend_window=5, iterations=2"});
}

TEST(Deseasonalize, StlLikeTrendWindow) {
  struct Case {
    std::uint64_t n, period, window;
  };
  // In each case the reported window is min(2p + 1, n - 1), raised to the next odd number when
  // even: n = 9, p = 8 gives min(17, 8) = 8, reported as 9.
  for (const Case c : {Case{3, 2, 3}, Case{10, 2, 5}, Case{10, 6, 9}, Case{4, 3, 3}, Case{9, 8, 9}, Case{40, 3, 7}}) {
    SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.period));
    std::vector<double> x(c.n);
    // A pattern repeating every 5 rows plus a falling slope.
    for (std::uint64_t t = 0; t < c.n; ++t) x[t] = static_cast<double>((t * 7) % 5) - 0.5 * static_cast<double>(t);
    auto r = run(with_deseasonalize(DeseasonalizeStlLike{c.period}), x, c.n, 1);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->report[0].params[0], "method=stl_like, period=" + std::to_string(c.period) +
                                          ", trend_window=" + std::to_string(c.window) + ", iterations=2");
    Col ref = x;
    ref_stl(ref, c.period, c.window);
    EXPECT_TRUE(same_cells(r->values, ref));
  }
}

TEST(Deseasonalize, StlLikeOnLongColumnsMatchesTheReference) {
  // Long enough that most windows lie within the column, with missing cells
  // and a stretch of windows that hold no number, in two dimensions.
  const std::uint64_t n = 700;
  std::vector<Col> cols(2, Col(n));
  for (std::uint64_t t = 0; t < n; ++t) {
    const double tf = static_cast<double>(t);
    cols[0][t] = std::sin(tf * 0.7) * 3 + tf * 0.01 + ((t * 37) % 11) * 0.125;
    // Dimension 1 misses every 13th row and rows 300 to 359. Some narrow windows centred in that
    // gap hold no number.
    cols[1][t] = (t % 13 == 0 || (t >= 300 && t < 360)) ? kNaN : std::cos(tf) * 1e4 - tf;
  }
  for (const std::uint64_t p : {7u, 50u, 349u}) {
    SCOPED_TRACE("period " + std::to_string(p));
    std::vector<Col> want = cols;
    // The windows are 15, 101 and 699; for p = 349, 2p + 1 equals n - 1.
    for (Col& c : want) ref_stl(c, p, std::min<std::uint64_t>(2 * p + 1, n - 1));
    auto r = run(with_deseasonalize(DeseasonalizeStlLike{p}), row_major_of(cols), n, 2);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(same_cells(r->values, row_major_of(want)));
  }
}

TEST(Deseasonalize, StlLikePhaseWithoutDataCountsAsZero) {
  // Period 3, every row of phase 2 missing: its mean is 0, the other two
  // phases are centred on a third of their sum.
  const std::vector<double> x{1, 4, kNaN, 2, 6, kNaN, 0, 5, kNaN, 3};
  auto r = run(with_deseasonalize(DeseasonalizeStlLike{3}), x, 10, 1);
  ASSERT_TRUE(r.ok());
  Col ref = x;
  ref_stl(ref, 3, 7);
  EXPECT_TRUE(same_cells(r->values, ref));
  // Rows of the empty phase stay missing after the seasonal values are subtracted.
  EXPECT_TRUE(std::isnan(r->values[2]) && std::isnan(r->values[5]) && std::isnan(r->values[8]));
}

TEST(Deseasonalize, PeriodMustBeBelowN) {
  struct Case {
    const char* name;
    DeseasonalizeMethod method;
    std::uint64_t n;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"differencing, period n", DeseasonalizeDifferencing{3}, 3,
       "deseasonalize differencing requires period < n, got period=3, n=3"},
      {"differencing, single row", DeseasonalizeDifferencing{1}, 1,
       "deseasonalize differencing requires period < n, got period=1, n=1"},
      {"stl_like, period n", DeseasonalizeStlLike{2}, 2,
       "deseasonalize stl_like requires period < n, got period=2, n=2"},
      {"stl_like, period above n", DeseasonalizeStlLike{12}, 5,
       "deseasonalize stl_like requires period < n, got period=12, n=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cells are 1.0 with d = 2, so only the period check can fail.
    auto r = run(with_deseasonalize(c.method), std::vector<double>(c.n * 2, 1.0), c.n, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Winsorize

TEST(Winsorize, ClampsToTheQuantileValues) {
  struct Case {
    const char* name;
    double lo, hi;
    std::vector<double> x, expected;
  };
  // The values 1 to 10 with 10 first. For 0.1 and 0.9, m = 10 gives indices 0 and 8, so 10 drops
  // to 9. For 0.25 and 0.75 the indices are ceil(2.5) - 1 = 2 and 7, giving bounds 3 and 8.
  std::vector<double> ten{10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<double> hundred(100), hundred_clamped(100);
  for (int i = 0; i < 100; ++i) hundred[i] = hundred_clamped[i] = static_cast<double>(i);
  // With 100 values the defaults pick indices 0 and 98, so only 99 moves.
  hundred_clamped[99] = 98;
  std::vector<double> thousand(1000), thousand_clamped(1000);
  for (int i = 0; i < 1000; ++i) {
    thousand[i] = static_cast<double>(999 - i);
    // With 1000 values the defaults pick indices 9 and 989.
    thousand_clamped[i] = std::min(989.0, std::max(9.0, thousand[i]));
  }
  const std::vector<Case> cases = {
      {"0.1 and 0.9", 0.1, 0.9, ten, {9, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"0.25 and 0.75", 0.25, 0.75, ten, {8, 3, 3, 3, 4, 5, 6, 7, 8, 8}},
      {"0 and 1", 0.0, 1.0, ten, ten},
      {"defaults on 10", 0.01, 0.99, ten, ten},
      {"defaults on 100", 0.01, 0.99, hundred, hundred_clamped},
      {"defaults on 1000", 0.01, 0.99, thousand, thousand_clamped},
      {"single value", 0.4, 0.6, {3.5}, {3.5}},
      {"missing cells skipped", 0.2, 0.8, {kNaN, 50, 1, 2, kNaN, 3, 4, -50}, {kNaN, 4, 1, 2, kNaN, 3, 4, 1}},
      {"all missing", 0.2, 0.8, {kNaN, kNaN}, {kNaN, kNaN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(with_winsorize(c.lo, c.hi), c.x, c.x.size(), 1);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(same_cells(r->values, c.expected));
  }
}

TEST(Winsorize, EachDimensionUsesItsOwnQuantiles) {
  // d = 2 stored column-major; dimension 1 is dimension 0 times -100. With
  // m = 10 the quantiles 0.2 and 0.8 pick sorted indices 1 and 7.
  std::vector<double> grid, expected;
  for (int t = 1; t <= 10; ++t) {
    grid.push_back(t);
    grid.push_back(-100.0 * t);
    expected.push_back(std::min(8.0, std::max(2.0, static_cast<double>(t))));
    // Sorted, dimension 1 runs from -1000 to -100, so indices 1 and 7 give bounds -900 and -300.
    expected.push_back(std::min(-300.0, std::max(-900.0, -100.0 * t)));
  }
  auto r = run(with_winsorize(0.2, 0.8), grid, 10, 2, Layout::F);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_cells(r->values, expected));
}

TEST(Winsorize, SignedZerosKeepTheirBits) {
  // -0.0 sorts before 0.0; neither is moved by a clamp value equal to it.
  auto r = run(with_winsorize(0.2, 0.8), {0.0, -0.0, -0.0, 0.0, 0.0}, 5, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_cells(r->values, {0.0, -0.0, -0.0, 0.0, 0.0}));
}

// Robust scale

TEST(RobustScale, CentresOnTheMedianAndDividesByTheScaledMad) {
  // Median 3 and MAD 1, so each cell becomes (x - 3) / 1.4826.
  auto r = run(with_scale(1e-9, 1.4826), {1, 2, 3, 4, 100}, 5, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_cells(r->values, {-2 / 1.4826, -1 / 1.4826, 0, 1 / 1.4826, 97 / 1.4826}));
}

TEST(RobustScale, ConstantColumnIsDividedByEpsilon) {
  // The MAD is 0, so the scale is eps and 0 / eps keeps each present cell at 0. A single value
  // does the same.
  auto r = run(with_scale(1e-9, 1.4826), {4, 4, kNaN, 4}, 4, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(same_cells(r->values, {0, 0, kNaN, 0}));
  auto one = run(with_scale(1e-9, 1.4826), {-3}, 1, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(same_cells(one->values, {0}));
}

TEST(RobustScale, TwoValuesUseTheLargerOfEpsilonAndScaledHalfRange) {
  struct Case {
    double a, b, eps, c;
  };
  for (const Case k : {Case{1, 5, 1e-9, 1.4826}, Case{1, 5, 10, 1.4826}, Case{-2, 0.5, 0.1, 1}}) {
    // With two values the median is their midpoint and both deviations are half the range. In the
    // second case eps = 10 beats 2 * 1.4826, so the results are ±0.2.
    const double s = std::max(k.eps, (k.b - k.a) / 2 * k.c);
    auto r = run(with_scale(k.eps, k.c), {k.b, k.a}, 2, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(r->values[0], (k.b - k.a) / (2 * s), 1e-15);
    EXPECT_NEAR(r->values[1], -(k.b - k.a) / (2 * s), 1e-15);
  }
}

TEST(RobustScale, OverflowingScaleFailsNamingTheDimension) {
  // Dimension 1: median 0, mad 1e308; times 10 overflows.
  auto r = run(with_scale(1e-9, 10.0), {1, -1e308, 2, 0, 3, 1e308}, 3, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "robust scaling produced invalid scale for dimension 1: inf");
}
