// The answer of one offline detection: where the series is cut, the change
// points derived from the cuts, room for scores and per-segment statistics,
// and the run's diagnostics record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/error.hpp"

namespace lunor {

// Statistics of one segment [start, end).
struct SegmentStats {
  std::uint64_t start = 0;                     // first row (inclusive)
  std::uint64_t end = 0;                       // end row (exclusive)
  std::optional<std::vector<double>> mean;     // per-dimension mean, d values
  std::optional<std::vector<double>> variance; // per-dimension variance, d values
  std::uint64_t count = 0;                     // rows in the segment: end - start
  std::uint64_t missing_count = 0;             // missing observations; never more than count

  friend bool operator==(const SegmentStats&, const SegmentStats&) = default;
};

struct OfflineChangePointResult {
  // Exclusive end row of each segment, strictly increasing, each in 1..=n,
  // the last equal to n; empty exactly when n = 0.
  std::vector<std::uint64_t> breakpoints;
  // The breakpoints below n, in order.
  std::vector<std::uint64_t> change_points;
  // One per change point; no detector fills them.
  std::optional<std::vector<double>> scores;
  // One per breakpoint; no detector fills them.
  std::optional<std::vector<SegmentStats>> segments;
  // The run record; its n is the n of the result.
  Diagnostics diagnostics;

  // The constructor every detector uses: checks the breakpoints against n,
  // derives the change points, leaves scores and segments absent. Neither
  // reads nor compares diagnostics.n.
  static Result<OfflineChangePointResult> create(std::uint64_t n, std::vector<std::uint64_t> breakpoints,
                                                 Diagnostics diagnostics);

  // The whole-record check of a result assembled from its stored form:
  // breakpoints, stored change points, score count and segment records.
  Status validate(std::uint64_t n) const;

  friend bool operator==(const OfflineChangePointResult&, const OfflineChangePointResult&) = default;
};

// InvalidInput unless the breakpoints are a valid segmentation of n rows.
Status validate_breakpoints(std::uint64_t n, std::span<const std::uint64_t> breakpoints);

// The (start, end) row range of each segment; empty for n = 0. Checks nothing.
std::vector<std::pair<std::uint64_t, std::uint64_t>> segments_from_breakpoints(
    std::uint64_t n, std::span<const std::uint64_t> breakpoints);

}  // namespace lunor
