/*
 * Checks that a list of breakpoints splits n rows into segments, and builds and checks result
 * records. validate_breakpoints holds the shared rule. create runs it before it derives change
 * points, and validate runs it again before comparing the stored change points, scores and segment
 * records with what the breakpoints imply. segments_from_breakpoints gives the expected row ranges
 * but checks nothing, so validate calls it only after the breakpoints have passed.
 */
#include "core/results.hpp"

#include <string>

#include "core/text.hpp"

namespace lunor {
namespace {

// A list as its entries in square brackets: [3, 7].
std::string list_text(std::span<const std::uint64_t> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(v[i]);
  }
  out += "]";
  return out;
}

// Keeps the breakpoints below n, in order. For valid breakpoints this drops only the final n: for
// n=10, [4, 7, 10] gives [4, 7].
std::vector<std::uint64_t> below_n(std::span<const std::uint64_t> breakpoints, std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (auto b : breakpoints) {
    if (b < n) out.push_back(b);
  }
  return out;
}

}  // namespace

Status validate_breakpoints(std::uint64_t n, std::span<const std::uint64_t> breakpoints) {
  // With no rows, the only valid segmentation is an empty list.
  if (n == 0) {
    if (breakpoints.empty()) return {};
    return LunorError::invalid_input(
        text::format("breakpoints must be empty when n=0; got breakpoints={}", list_text(breakpoints)));
  }
  if (breakpoints.empty()) {
    return LunorError::invalid_input(
        text::format("breakpoints must be non-empty and include n={} as the final element", n));
  }
  // Each entry must be in 1..=n and above the entry before it. The first failing index is
  // reported, so the error names the earliest problem.
  for (std::size_t i = 0; i < breakpoints.size(); ++i) {
    const std::uint64_t b = breakpoints[i];
    if (b == 0) return LunorError::invalid_input(text::format("breakpoints[{}] must be > 0; got 0", i));
    if (b > n) {
      return LunorError::invalid_input(
          text::format("breakpoints[{}] must be <= n; got breakpoint={}, n={}", i, b, n));
    }
    // Strict increase also rules out duplicates: [3, 3, 10] fails at index 1.
    if (i >= 1 && b <= breakpoints[i - 1]) {
      return LunorError::invalid_input(
          text::format("breakpoints must be strictly increasing and unique: breakpoints[{}]={}, previous={}", i, b,
                       breakpoints[i - 1]));
    }
  }
  // Checked after the loop, because a list such as [4, 7] for n=10 passes every per-entry test and
  // fails only here.
  if (breakpoints.back() != n) {
    return LunorError::invalid_input(
        text::format("breakpoints must include n as the final element: last={}, n={}", breakpoints.back(), n));
  }
  return {};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> segments_from_breakpoints(
    std::uint64_t n, std::span<const std::uint64_t> breakpoints) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // n=0 gives no segments whatever the list holds. Otherwise each segment starts where the one
  // before ended: [4, 10] gives (0, 4) and (4, 10).
  if (n == 0) return out;
  out.reserve(breakpoints.size());
  std::uint64_t start = 0;
  for (auto end : breakpoints) {
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

Result<OfflineChangePointResult> OfflineChangePointResult::create(std::uint64_t n,
                                                                  std::vector<std::uint64_t> breakpoints,
                                                                  Diagnostics diagnostics) {
  LUNOR_TRY(validate_breakpoints(n, breakpoints));
  OfflineChangePointResult r;
  // Derived before the breakpoints are moved into the record, while the parameter still holds
  // them.
  r.change_points = below_n(breakpoints, n);
  r.breakpoints = std::move(breakpoints);
  r.diagnostics = std::move(diagnostics);
  return r;
}

Status OfflineChangePointResult::validate(std::uint64_t n) const {
  LUNOR_TRY(validate_breakpoints(n, breakpoints));
  const auto expected = below_n(breakpoints, n);
  if (change_points != expected) {
    return LunorError::invalid_input(
        text::format("change_points must equal breakpoints excluding n; got change_points={}, expected={}",
                     list_text(change_points), list_text(expected)));
  }
  // Scores are optional; when present there must be exactly one per change point.
  if (scores && scores->size() != change_points.size()) {
    return LunorError::invalid_input(
        text::format("scores length must equal change_points length; got scores={}, change_points={}",
                     scores->size(), change_points.size()));
  }
  // Absent segments end the check; present ones must match the breakpoints one for one.
  if (!segments) return {};
  if (segments->size() != breakpoints.size()) {
    return LunorError::invalid_input(
        text::format("segments length must equal breakpoints length; got segments={}, breakpoints={}",
                     segments->size(), breakpoints.size()));
  }
  // bounds has one entry per breakpoint here. For n=0 both lists are empty and the loop below does
  // not run.
  const auto bounds = segments_from_breakpoints(n, breakpoints);
  const std::uint64_t d = diagnostics.d;
  for (std::size_t i = 0; i < segments->size(); ++i) {
    const SegmentStats& s = (*segments)[i];
    // Tested first, so that the unsigned end - start in the count check cannot wrap around.
    if (s.end < s.start) {
      return LunorError::invalid_input(
          text::format("segments[{}] has end < start: start={}, end={}", i, s.start, s.end));
    }
    if (s.count != s.end - s.start) {
      return LunorError::invalid_input(text::format(
          "segments[{}] count mismatch: count={}, expected={} from [start={}, end={})", i, s.count,
          s.end - s.start, s.start, s.end));
    }
    if (s.missing_count > s.count) {
      return LunorError::invalid_input(
          text::format("segments[{}] missing_count must be <= count; got missing_count={}, count={}", i,
                       s.missing_count, s.count));
    }
    if (s.start != bounds[i].first || s.end != bounds[i].second) {
      return LunorError::invalid_input(
          text::format("segments[{}] boundaries mismatch: got [start={}, end={}), expected [start={}, end={})", i,
                       s.start, s.end, bounds[i].first, bounds[i].second));
    }
    // When d is 0, the lengths of mean and variance are not checked at all.
    if (d != 0) {
      if (s.mean && s.mean->size() != d) {
        return LunorError::invalid_input(
            text::format("segments[{}].mean length must equal diagnostics.d; got mean_len={}, diagnostics.d={}", i,
                         s.mean->size(), d));
      }
      if (s.variance && s.variance->size() != d) {
        return LunorError::invalid_input(text::format(
            "segments[{}].variance length must equal diagnostics.d; got variance_len={}, diagnostics.d={}", i,
            s.variance->size(), d));
      }
    }
  }
  return {};
}

}  // namespace lunor
