/*
 * Tests building a TimeSeriesView from values, a shape, a memory layout, an optional missing mask,
 * a time index and a missing policy. Construction stops at the first failed check, so many cases
 * break two rules to pin the order: shape, value length, infinities, mask, missing data under
 * Error, then the time index. Other tests cover missing counts under the other policies, float32
 * storage, a long series with one special value, and how layouts map a cell to a storage index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/time_series.hpp"

using namespace lunor;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The mask, when present, holds one 0 or 1 byte per cell, n times d in all.
struct ViewCase {
  const char* name;
  std::vector<double> values;
  std::uint64_t n;
  std::uint64_t d;
  MemoryLayout layout;
  std::optional<std::vector<std::uint8_t>> mask;
  TimeIndex time;
  MissingPolicy policy;
  const char* error;  // nullptr: the view must build
};

// Turns the owned mask into the span that from_f64 takes, leaving it absent when the case has
// none.
Result<TimeSeriesView> build(const ViewCase& c) {
  std::optional<std::span<const std::uint8_t>> mask;
  if (c.mask) mask = std::span<const std::uint8_t>(*c.mask);
  return TimeSeriesView::from_f64(c.values, c.n, c.d, c.layout, mask, c.time, c.policy);
}

}  // namespace

// Worked cases: n=2^33 and d=2^32 multiply to 2^65, past the 64-bit range, and n=2, d=3 need 6
// values but get 5. Infinities are refused under every policy, even Ignore, and before the mask is
// looked at; a NaN counts as missing data, and a masked NaN counts once in
// effective_missing_count.
TEST(TimeSeriesView, ChecksInOrder) {
  using M = MissingPolicy;
  static const std::vector<std::int64_t> stamps3{1, 2, 3};
  // A uniform index needs only dt_ns > 0, so a start of INT64_MIN builds, and an explicit index
  // must have exactly n stamps; a strided layout needs both strides non-zero, but a negative one
  // is accepted here.
  const std::vector<ViewCase> cases = {
      {"n zero wins over d zero", {}, 0, 0, CContiguous{}, std::nullopt, TimeIndexNone{}, M::Error, "n must be >= 1"},
      {"d zero", {}, 1, 0, CContiguous{}, std::nullopt, TimeIndexNone{}, M::Error, "d must be >= 1"},
      {"shape overflow", {}, std::uint64_t{1} << 33, std::uint64_t{1} << 32, CContiguous{}, std::nullopt,
       TimeIndexNone{}, M::Error, "n*d overflow while validating shape"},
      {"length mismatch", {1, 2, 3, 4, 5}, 2, 3, CContiguous{}, std::nullopt, TimeIndexNone{}, M::Error,
       "value length mismatch: got 5, expected 6 (n=2, d=3)"},
      {"minus infinity under Ignore", {0, 1, 2, 3, -kInf, 5}, 6, 1, CContiguous{}, std::nullopt, TimeIndexNone{},
       M::Ignore, "non-finite value encountered: index=4, value=-inf; TimeSeriesView does not accept infinities"},
      {"infinity wins over bad mask", {kInf}, 1, 1, CContiguous{}, std::vector<std::uint8_t>{7}, TimeIndexNone{},
       M::Error, "non-finite value encountered: index=0, value=+inf; TimeSeriesView does not accept infinities"},
      {"mask length", {1, 2}, 2, 1, CContiguous{}, std::vector<std::uint8_t>{0}, TimeIndexNone{}, M::Error,
       "missing_mask length mismatch: got 1, expected 2 (n=2, d=1)"},
      {"mask byte", {1, 2, 3, 4}, 4, 1, CContiguous{}, std::vector<std::uint8_t>{0, 0, 0, 2}, TimeIndexNone{},
       M::Error, "missing_mask must contain only 0/1 bytes: index 3 has 2"},
      {"nan and mask under Error", {kNaN, 1.0}, 2, 1, CContiguous{}, std::vector<std::uint8_t>{0, 1},
       TimeIndexNone{}, M::Error,
       "missing data encountered with MissingPolicy::Error: effective_missing_count=2, mask_missing_count=1, "
       "nan_missing_count=1, first_missing_index=0"},
      {"masked nan counts once", {kNaN}, 1, 1, CContiguous{}, std::vector<std::uint8_t>{1}, TimeIndexNone{},
       M::Error,
       "missing data encountered with MissingPolicy::Error: effective_missing_count=1, mask_missing_count=1, "
       "nan_missing_count=1, first_missing_index=0"},
      {"missing wins over bad time index", {1.0, kNaN}, 2, 1, CContiguous{}, std::nullopt,
       TimeIndexUniform{0, 0}, M::Error,
       "missing data encountered with MissingPolicy::Error: effective_missing_count=1, mask_missing_count=0, "
       "nan_missing_count=1, first_missing_index=1"},
      {"uniform dt zero", {1}, 1, 1, CContiguous{}, std::nullopt, TimeIndexUniform{5, 0}, M::Error,
       "Uniform time index requires dt_ns > 0, got 0"},
      {"uniform dt negative", {1}, 1, 1, CContiguous{}, std::nullopt, TimeIndexUniform{5, -1}, M::Error,
       "Uniform time index requires dt_ns > 0, got -1"},
      {"uniform ok", {1}, 1, 1, CContiguous{}, std::nullopt, TimeIndexUniform{INT64_MIN, 1}, M::Error, nullptr},
      {"explicit too long", {1, 2}, 2, 1, CContiguous{}, std::nullopt, TimeIndexExplicit{stamps3}, M::Error,
       "Explicit time index length mismatch: got 3, expected n=2"},
      {"explicit ok unordered", {1, 2, 3}, 3, 1, CContiguous{}, std::nullopt, TimeIndexExplicit{stamps3}, M::Error,
       nullptr},
      {"strided zero stride", {1, 2}, 2, 1, Strided{-1, 0}, std::nullopt, TimeIndexNone{}, M::Error,
       "Strided layout requires non-zero strides: row_stride=-1, col_stride=0"},
      {"strided negative ok", {1, 2}, 2, 1, Strided{-1, 5}, std::nullopt, TimeIndexNone{}, M::Error, nullptr},
      {"fortran ok", {1, 2, 3, 4}, 2, 2, FContiguous{}, std::nullopt, TimeIndexNone{}, M::Error, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build(c);
    if (c.error == nullptr) {
      // The message is streamed only on failure, so error() is read only when the build failed.
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A NaN at cell 0 and a mask bit at cell 1 give 2 effective missing cells; under Impute, Drop and
// Ignore the view builds and keeps that count, and cell_count is n times d.
TEST(TimeSeriesView, MissingCellsCountedUnderOtherPolicies) {
  const std::vector<double> v{kNaN, 1.0};
  const std::vector<std::uint8_t> mask{0, 1};
  for (auto policy : {MissingPolicy::Impute, MissingPolicy::Drop, MissingPolicy::Ignore}) {
    auto r = TimeSeriesView::from_f64(v, 2, 1, CContiguous{}, std::span<const std::uint8_t>(mask), TimeIndexNone{},
                                      policy);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->effective_missing_count(), 2u);
    EXPECT_EQ(r->cell_count(), 2u);
  }
}

// Float storage is read back as doubles through get and is held to the same no-infinity rule and
// message as double storage.
TEST(TimeSeriesView, Float32StorageBehavesLikeFloat64) {
  const std::vector<float> ok{1.5f, -2.0f, 3.0f};
  auto r = TimeSeriesView::create(SeriesValues::f32(ok), 3, 1, CContiguous{}, std::nullopt, TimeIndexNone{},
                                  MissingPolicy::Error);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->values().is_f32());
  EXPECT_EQ(r->values().get(1), -2.0);
  const std::vector<float> bad{1.0f, std::numeric_limits<float>::infinity()};
  auto e = TimeSeriesView::create(SeriesValues::f32(bad), 2, 1, CContiguous{}, std::nullopt, TimeIndexNone{},
                                  MissingPolicy::Error);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(),
            "non-finite value encountered: index=1, value=+inf; TimeSeriesView does not accept infinities");
}

// Long series take a vectorised all-finite pass before the scans: a special
// value anywhere in it, in either float width, must still be found.
TEST(TimeSeriesView, SpecialValueFoundAnywhereInALongSeries) {
  struct Case {
    double value;
    std::size_t index;
    MissingPolicy policy;
    std::string error;  // empty: the view builds
  };
  // The indices run from 12 to the last cell, 999, so the special value sits near the start, in
  // the middle and at the end.
  const std::size_t n = 1000;
  // DBL_MAX and the smallest subnormal are finite and must not be taken for special values; a NaN
  // under Ignore builds with one missing cell.
  const std::vector<Case> cases = {
      {kInf, 517, MissingPolicy::Error,
       "non-finite value encountered: index=517, value=+inf; TimeSeriesView does not accept infinities"},
      {-kInf, 999, MissingPolicy::Ignore,
       "non-finite value encountered: index=999, value=-inf; TimeSeriesView does not accept infinities"},
      {kNaN, 333, MissingPolicy::Error,
       "missing data encountered with MissingPolicy::Error: effective_missing_count=1, mask_missing_count=0, "
       "nan_missing_count=1, first_missing_index=333"},
      {kNaN, 64, MissingPolicy::Ignore, ""},
      {std::numeric_limits<double>::max(), 700, MissingPolicy::Error, ""},
      {std::numeric_limits<double>::denorm_min(), 12, MissingPolicy::Error, ""},
  };
  for (const Case& c : cases) {
    std::vector<double> v64(n, 0.25);
    v64[c.index] = c.value;
    // The float copy is narrowed from the doubles: 0.25, the infinities and NaN keep their value,
    // while denorm_min becomes 0 in float.
    std::vector<float> v32(v64.begin(), v64.end());
    // Each case runs on double storage first and float storage second, so the edit to v32 for
    // DBL_MAX affects only the float run.
    for (const bool narrow : {false, true}) {
      // FLT_MAX stands for DBL_MAX in the float list (which would overflow).
      if (narrow && c.value == std::numeric_limits<double>::max()) v32[c.index] = std::numeric_limits<float>::max();
      const SeriesValues values = narrow ? SeriesValues::f32(v32) : SeriesValues::f64(v64);
      auto r = TimeSeriesView::create(values, n, 1, CContiguous{}, std::nullopt, TimeIndexNone{}, c.policy);
      SCOPED_TRACE(testing::Message() << "index " << c.index << (narrow ? " f32" : " f64"));
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        // Only a NaN leaves a missing cell behind; the finite extremes leave none.
        EXPECT_EQ(r->effective_missing_count(), std::isnan(c.value) ? 1u : 0u);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

// With n=2 and d=3, C order puts row 1, column 2 at 1*3+2=5 and F order at 2*2+1=5, and F order
// puts row 0, column 1 at 1*2=2. An empty result means the index falls outside the storage length
// given last, or overflows.
TEST(MemoryLayout, DebugTextAndStorageIndex) {
  EXPECT_EQ(layout_debug(CContiguous{}), "CContiguous");
  EXPECT_EQ(layout_debug(FContiguous{}), "FContiguous");
  EXPECT_EQ(layout_debug(Strided{3, 1}), "Strided { row_stride: 3, col_stride: 1 }");
  EXPECT_EQ(storage_index(CContiguous{}, 2, 3, 1, 2, 6), 5u);
  EXPECT_EQ(storage_index(FContiguous{}, 2, 3, 1, 2, 6), 5u);
  EXPECT_EQ(storage_index(FContiguous{}, 2, 3, 0, 1, 6), 2u);
  // A reversed series: row t at index n-1-t is not expressible with a base offset,
  // so negative strides reach only index 0 here; anything below is refused.
  EXPECT_EQ(storage_index(Strided{-1, 1}, 2, 1, 0, 0, 2), 0u);
  // Row 1 with row stride -1 lands at -1, below storage, so there is no index.
  EXPECT_FALSE(storage_index(Strided{-1, 1}, 2, 1, 1, 0, 2).has_value());
  // Row 2 times INT64_MAX overflows the signed range.
  EXPECT_FALSE(storage_index(Strided{INT64_MAX, 1}, 3, 1, 2, 0, 3).has_value());
  // Row 2 with stride 2 is index 4, past a storage of 3.
  EXPECT_FALSE(storage_index(Strided{2, 1}, 3, 1, 2, 0, 3).has_value());
}
