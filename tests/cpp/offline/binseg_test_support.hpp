// Shared fixtures of the binary-segmentation tests: a view over owned values,
// a cost model with scripted costs, and a brute-force greedy reference.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/constraints.hpp"
#include "core/time_series.hpp"
#include "costs/model.hpp"
#include "offline/binseg_search.hpp"

namespace binseg_test {

using namespace lunor;

// A view over values it owns (views only borrow their storage).
struct OwnedView {
  std::vector<double> values;
  TimeSeriesView view;
  OwnedView(std::vector<double> xs, std::uint64_t n, std::uint64_t d)
      : values(std::move(xs)),
        view(*TimeSeriesView::from_f64(values, n, d, CContiguous{}, std::nullopt, TimeIndexNone{},
                                       MissingPolicy::Error)) {}
  explicit OwnedView(std::vector<double> xs) : OwnedView(xs, xs.size(), 1) {}
  OwnedView(const OwnedView&) = delete;
};

// Three segments of 30 rows in two dimensions: a shift in mean, then a
// change in spread.
inline std::vector<double> mean_then_spread(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x;
  for (int t = 0; t < 90; ++t) {
    const double shift = (t >= 30 && t < 60) ? 4.0 : 0.0;
    const double scale = t >= 60 ? 5.0 : 1.0;
    x.push_back(shift + scale * noise(rng));
    x.push_back(-shift + scale * noise(rng));
  }
  return x;
}

// Costs given by a function of the segment, so gains can be set exactly.
// Its series values are ignored; only n matters.
struct ScriptedCost {
  struct Cache {
    std::uint64_t n = 0;
  };
  std::function<double(std::uint64_t, std::uint64_t)> cost;
  std::uint64_t params_per_segment = 2;
  std::optional<std::uint64_t> effective_params_per_d = 2;

  static constexpr std::string_view name() noexcept { return "scripted"; }
  static constexpr MissingSupport missing_support() noexcept { return MissingSupport::Reject; }
  Status validate(const TimeSeriesView&) const { return {}; }
  Result<Cache> precompute(const TimeSeriesView& view, const CachePolicy&) const { return Cache{view.n()}; }
  double segment_cost(const Cache& cache, std::uint64_t start, std::uint64_t end) const {
    costs::check_segment(start, end, cache.n);
    return cost(start, end);
  }
  std::uint64_t penalty_params_per_segment() const noexcept { return params_per_segment; }
  std::optional<std::uint64_t> penalty_effective_params(std::uint64_t d) const noexcept {
    if (!effective_params_per_d) return std::nullopt;
    return checked::mul(*effective_params_per_d, d);
  }
};
static_assert(CostModel<ScriptedCost>);

// The greedy answer found the slow way: every pending segment is scored by a
// linear scan of the candidate list, and the next split is found by sorting
// the pending segments.
struct ReferenceOutcome {
  bool unreachable = false;  // KnownK: the frontier ran dry
  std::vector<std::uint64_t> breakpoints;
  std::uint64_t cost_evals = 0;
  std::uint64_t candidates_considered = 0;
};

// The greedy loop of the references: the pending segments are sorted on
// every pass (largest gain, then smaller split, then smaller start). `offer`
// (start, end, depth) scores a segment and appends its item to `pending`.
// Returns the breakpoints; `unreachable` is set when KnownK runs dry.
template <class Offer>
std::vector<std::uint64_t> reference_greedy_loop(std::vector<FrontierItem>& pending, std::uint64_t n,
                                                 const ValidatedConstraints& vc,
                                                 std::optional<std::uint64_t> known_k, double beta,
                                                 bool& unreachable, Offer&& offer) {
  offer(std::uint64_t{0}, n, std::uint64_t{0});
  std::vector<std::uint64_t> accepted;
  for (;;) {
    if (known_k && accepted.size() == *known_k) break;
    if (!known_k && vc.max_change_points && accepted.size() >= *vc.max_change_points) break;
    if (pending.empty()) {
      unreachable = known_k.has_value();
      break;
    }
    std::sort(pending.begin(), pending.end(), [](const FrontierItem& a, const FrontierItem& b) {
      if (a.gain != b.gain) return a.gain > b.gain;
      if (a.split != b.split) return a.split < b.split;
      return a.start < b.start;
    });
    const FrontierItem top = pending.front();
    if (!known_k && !(top.gain > beta)) break;
    pending.erase(pending.begin());
    accepted.push_back(top.split);
    offer(top.start, top.split, top.depth + 1);
    offer(top.split, top.end, top.depth + 1);
  }
  std::sort(accepted.begin(), accepted.end());
  accepted.push_back(n);
  return accepted;
}

template <CostModel C>
ReferenceOutcome reference_binseg(const C& model, const typename C::Cache& cache, std::uint64_t n,
                                  const ValidatedConstraints& vc, std::optional<std::uint64_t> known_k,
                                  double beta) {
  ReferenceOutcome out;
  std::vector<FrontierItem> pending;
  auto offer = [&](std::uint64_t s, std::uint64_t e, std::uint64_t depth) {
    if (vc.max_depth && depth >= *vc.max_depth) return;
    std::vector<std::uint64_t> admissible;
    for (std::uint64_t c : vc.effective_candidates) {
      if (c >= s + vc.min_segment_len && c + vc.min_segment_len <= e) admissible.push_back(c);
    }
    if (admissible.empty()) return;
    const double full = model.segment_cost(cache, s, e);
    out.cost_evals += 1 + 2 * admissible.size();
    out.candidates_considered += admissible.size();
    FrontierItem best{s, e, depth, 0, -std::numeric_limits<double>::infinity()};
    for (std::uint64_t c : admissible) {
      const double gain = (full - model.segment_cost(cache, s, c)) - model.segment_cost(cache, c, e);
      if (gain > best.gain) {
        best.gain = gain;
        best.split = c;
      }
    }
    pending.push_back(best);
  };
  out.breakpoints = reference_greedy_loop(pending, n, vc, known_k, beta, out.unreachable, offer);
  return out;
}

}  // namespace binseg_test
