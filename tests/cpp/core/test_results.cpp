/*
 * Tests the offline change-point result in three parts. create checks a breakpoint list against
 * the series length n and derives the change points. validate re-checks a result whose fields were
 * set directly, and segments_from_breakpoints turns breakpoints into half-open ranges. Both
 * checkers stop at the first broken rule, so some cases break two rules at once to pin which check
 * runs first. Messages are compared verbatim, so their wording and number formatting are part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/results.hpp"

namespace lunor {
namespace {

using Bps = std::vector<std::uint64_t>;

// Each row goes to create; an accepted row must come back with the same breakpoints and with no
// scores or segments, and a rejected row with InvalidInput and the exact message.
TEST(OfflineResult, CreateChecksBreakpointsInOrder) {
  struct Case {
    std::uint64_t n;
    Bps breakpoints;
    const char* error;  // nullptr: accepted
    // These are the expected derived change points: the breakpoints without the final n, so {2, 5}
    // with n=5 gives {2}, and {5} alone gives none.
    Bps change_points;
  };
  const std::vector<Case> cases = {
      {0, {}, nullptr, {}},
      {0, {3}, "breakpoints must be empty when n=0; got breakpoints=[3]", {}},
      {0, {1, 2}, "breakpoints must be empty when n=0; got breakpoints=[1, 2]", {}},
      {5, {}, "breakpoints must be non-empty and include n=5 as the final element", {}},
      {5, {5}, nullptr, {}},
      {5, {2, 5}, nullptr, {2}},
      {5, {1, 2, 3, 4, 5}, nullptr, {1, 2, 3, 4}},
      {5, {0, 5}, "breakpoints[0] must be > 0; got 0", {}},
      {5, {7}, "breakpoints[0] must be <= n; got breakpoint=7, n=5", {}},
      {5, {3, 3, 5}, "breakpoints must be strictly increasing and unique: breakpoints[1]=3, previous=3", {}},
      {5, {4, 2, 5}, "breakpoints must be strictly increasing and unique: breakpoints[1]=2, previous=4", {}},
      {5, {2, 4}, "breakpoints must include n as the final element: last=4, n=5", {}},
      // The tests on one entry run in the order zero, above n, not increasing.
      {5, {3, 0, 5}, "breakpoints[1] must be > 0; got 0", {}},
      {5, {3, 9, 5}, "breakpoints[1] must be <= n; got breakpoint=9, n=5", {}},
  };
  for (const auto& c : cases) {
    Diagnostics diag;
    // Reading 999 back after create shows the diagnostics are stored as passed rather than rebuilt
    // from n.
    diag.n = 999;  // never compared with n
    auto r = OfflineChangePointResult::create(c.n, c.breakpoints, diag);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so error() is read only
      // on a rejected result.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->breakpoints, c.breakpoints);
      EXPECT_EQ(r->change_points, c.change_points);
      EXPECT_FALSE(r->scores.has_value());
      EXPECT_FALSE(r->segments.has_value());
      EXPECT_EQ(r->diagnostics.n, 999u);
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Builds segment stats with the given half-open range, count and missing count; mean and variance
// keep their defaults until a case sets them.
SegmentStats seg(std::uint64_t start, std::uint64_t end, std::uint64_t count, std::uint64_t missing = 0) {
  SegmentStats s;
  s.start = start;
  s.end = end;
  s.count = count;
  s.missing_count = missing;
  return s;
}

// Assembles a result field by field without going through create, so validate can be given
// breakpoints and change points that disagree; d is the only diagnostics field set.
OfflineChangePointResult stored(Bps bps, Bps cps, std::uint64_t d = 0) {
  OfflineChangePointResult r;
  r.breakpoints = std::move(bps);
  r.change_points = std::move(cps);
  r.diagnostics.d = d;
  return r;
}

// Breakpoints are checked before change points, and change points before the score count; the
// other cases each break a single rule, apart from the end-before-start segment, whose count of 0
// is also off.
TEST(OfflineResult, ValidateChecksStoredFieldsInOrder) {
  struct Case {
    const char* name;
    OfflineChangePointResult result;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"consistent", stored({2, 5}, {2}), nullptr});
  // Both the breakpoints and the change points are wrong here, and the breakpoint message is the
  // one reported.
  cases.push_back({"breakpoint error first", stored({2, 4}, {7}),
                   "breakpoints must include n as the final element: last=4, n=5"});
  cases.push_back({"stored change points differ", stored({2, 5}, {2, 5}),
                   "change_points must equal breakpoints excluding n; got change_points=[2, 5], expected=[2]"});
  cases.push_back({"empty change points", stored({2, 5}, {}),
                   "change_points must equal breakpoints excluding n; got change_points=[], expected=[2]"});
  {
    auto r = stored({2, 5}, {2});
    r.scores = std::vector<double>{0.1, 0.2};
    cases.push_back({"score count", r, "scores length must equal change_points length; got scores=2, change_points=1"});
  }
  {
    auto r = stored({2, 5}, {2, 5});
    r.scores = std::vector<double>{0.1, 0.2};
    cases.push_back({"change points before scores", r,
                     "change_points must equal breakpoints excluding n; got change_points=[2, 5], expected=[2]"});
  }
  {
    auto r = stored({2, 5}, {2});
    r.scores = std::vector<double>{std::numeric_limits<double>::quiet_NaN()};
    // Only the number of scores is checked, so a NaN score still passes.
    cases.push_back({"score values are not looked at", r, nullptr});
  }
  {
    auto r = stored({2, 5}, {2});
    r.segments = std::vector<SegmentStats>{};
    // An engaged but empty segments list is checked for length, unlike an absent one: 0 against 2
    // breakpoints.
    cases.push_back({"segment count", r, "segments length must equal breakpoints length; got segments=0, breakpoints=2"});
  }
  {
    auto r = stored({2, 5}, {2});
    r.segments = std::vector<SegmentStats>{seg(3, 2, 0), seg(2, 5, 3)};
    cases.push_back({"end before start", r, "segments[0] has end < start: start=3, end=2"});
  }
  {
    auto r = stored({2, 5}, {2});
    r.segments = std::vector<SegmentStats>{seg(0, 2, 2), seg(2, 5, 4)};
    // The expected count is end minus start, so [2, 5) needs 3 and the stored 4 is refused.
    cases.push_back({"count", r, "segments[1] count mismatch: count=4, expected=3 from [start=2, end=5)"});
  }
  {
    auto r = stored({2, 5}, {2});
    r.segments = std::vector<SegmentStats>{seg(0, 2, 2), seg(2, 5, 3, 4)};
    cases.push_back({"missing count", r, "segments[1] missing_count must be <= count; got missing_count=4, count=3"});
  }
  {
    auto r = stored({2, 5}, {2});
    r.segments = std::vector<SegmentStats>{seg(0, 3, 3), seg(3, 5, 2)};
    // Each count matches its own range (3 for [0, 3), 2 for [3, 5)), so only the mismatch with the
    // breakpoint ranges [0, 2) and [2, 5) is left to report.
    cases.push_back({"boundaries", r,
                     "segments[0] boundaries mismatch: got [start=0, end=3), expected [start=0, end=2)"});
  }
  {
    auto r = stored({2, 5}, {2}, 2);
    r.segments = std::vector<SegmentStats>{seg(0, 2, 2), seg(2, 5, 3)};
    r.segments->at(0).mean = std::vector<double>{1, 2, 3};
    cases.push_back({"mean length", r, "segments[0].mean length must equal diagnostics.d; got mean_len=3, diagnostics.d=2"});
  }
  {
    auto r = stored({2, 5}, {2}, 2);
    r.segments = std::vector<SegmentStats>{seg(0, 2, 2), seg(2, 5, 3)};
    r.segments->at(1).mean = std::vector<double>{1, 2};
    // Segment 1's mean has the right length, so its short variance is the first fault found.
    r.segments->at(1).variance = std::vector<double>{1};
    cases.push_back({"variance length", r,
                     "segments[1].variance length must equal diagnostics.d; got variance_len=1, diagnostics.d=2"});
  }
  {
    auto r = stored({2, 5}, {2}, 0);
    r.segments = std::vector<SegmentStats>{seg(0, 2, 2), seg(2, 5, 3)};
    r.segments->at(0).mean = std::vector<double>{1, 2, 3};
    r.segments->at(1).variance = std::vector<double>{};
    // With d equal to 0, neither the mean length nor the variance length is compared.
    cases.push_back({"lengths unchecked when d is 0", r, nullptr});
  }
  for (const auto& c : cases) {
    // The n in messages such as last=4, n=5 is this argument, not a value stored in the result.
    auto st = c.result.validate(5);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST(OfflineResult, SegmentsFromBreakpoints) {
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Breakpoints become consecutive ranges starting at 0: {2, 5} gives [0, 2) and [2, 5).
  EXPECT_EQ(segments_from_breakpoints(5, Bps{2, 5}), (Pairs{{0, 2}, {2, 5}}));
  // With n=0 the result is empty, whatever breakpoints are passed.
  EXPECT_EQ(segments_from_breakpoints(0, Bps{2, 5}), Pairs{});
  EXPECT_EQ(segments_from_breakpoints(7, Bps{7}), (Pairs{{0, 7}}));
}

}  // namespace
}  // namespace lunor
