// Fixtures shared by the segment-neighbourhood tests: owned views, a cost
// model whose costs the test writes down, and an exhaustive search over every
// admissible segmentation to compare the programme with.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/constraints.hpp"
#include "core/execution_context.hpp"
#include "core/time_series.hpp"
#include "costs/model.hpp"

namespace dynp_test {

using namespace lunor;

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A view over values it owns (views only borrow their storage).
struct OwnedView {
  std::vector<double> values;
  TimeSeriesView view;
  OwnedView(std::vector<double> xs, std::uint64_t n, std::uint64_t d,
            MissingPolicy policy = MissingPolicy::Error)
      : values(std::move(xs)),
        view(*TimeSeriesView::from_f64(values, n, d, CContiguous{}, std::nullopt, TimeIndexNone{}, policy)) {}
  OwnedView(const OwnedView&) = delete;
  operator const TimeSeriesView&() const { return view; }  // NOLINT: used where a view is expected
};

// A cost model answering from a function the test supplies, counting the
// evaluations it performs.
struct TableCost {
  struct Cache {
    std::uint64_t n = 0;
  };
  std::function<double(std::uint64_t, std::uint64_t)> fn;
  std::shared_ptr<std::uint64_t> calls = std::make_shared<std::uint64_t>(0);

  static constexpr std::string_view name() noexcept { return "table"; }
  static constexpr MissingSupport missing_support() noexcept { return MissingSupport::Reject; }
  Status validate(const TimeSeriesView&) const { return {}; }
  Result<Cache> precompute(const TimeSeriesView& view, const CachePolicy&) const { return Cache{view.n()}; }
  double segment_cost(const Cache&, std::uint64_t start, std::uint64_t end) const {
    ++*calls;
    return fn(start, end);
  }
  std::uint64_t penalty_params_per_segment() const noexcept { return 2; }
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept { return 2 * d; }
};
static_assert(CostModel<TableCost>);

// The admissible split positions, worked out from the constraint rules
// directly: multiples of jump, at least min_len from both ends, taken from the
// explicit list when there is one.
inline std::vector<std::uint64_t> admissible_positions(std::uint64_t n, std::uint64_t min_len, std::uint64_t jump,
                                                       const std::optional<std::vector<std::uint64_t>>& explicit_splits) {
  std::vector<std::uint64_t> pool;
  if (explicit_splits) {
    pool = *explicit_splits;
  } else {
    for (std::uint64_t p = 1; p < n; ++p) pool.push_back(p);
  }
  std::vector<std::uint64_t> out;
  for (std::uint64_t p : pool) {
    if (p % jump == 0 && p >= min_len && p + min_len <= n) out.push_back(p);
  }
  return out;
}

struct BruteAnswer {
  bool feasible = false;
  double objective = kInf;
  std::vector<std::uint64_t> breakpoints;
};

// For every k from 0 to the number of positions: the least total cost of a
// segmentation with k splits taken from `positions` whose segments all have
// at least min_len points. Costs are summed segment by segment from the left
// (cost + running total), the order in which the programme adds them, so the
// optimum compares exactly. Among equal totals the first one enumerated is
// kept.
template <class C>
std::vector<BruteAnswer> exhaustive_search(const C& cost, const typename C::Cache& cache, std::uint64_t n,
                                           std::uint64_t min_len, const std::vector<std::uint64_t>& positions) {
  std::vector<BruteAnswer> best(positions.size() + 1);
  std::vector<std::uint64_t> chosen;
  std::function<void(std::size_t, std::uint64_t, double)> walk = [&](std::size_t next, std::uint64_t last,
                                                                      double total) {
    if (n - last >= min_len) {
      const double full = cost.segment_cost(cache, last, n) + total;
      BruteAnswer& slot = best[chosen.size()];
      if (!slot.feasible || full < slot.objective) {
        slot.feasible = true;
        slot.objective = full;
        slot.breakpoints = chosen;
        slot.breakpoints.push_back(n);
      }
    }
    for (std::size_t q = next; q < positions.size(); ++q) {
      const std::uint64_t p = positions[q];
      if (p - last < min_len) continue;
      chosen.push_back(p);
      walk(q + 1, p, cost.segment_cost(cache, last, p) + total);
      chosen.pop_back();
    }
  };
  walk(0, 0, 0.0);
  return best;
}

}  // namespace dynp_test
