#include "offline/binseg_search.hpp"

#include <algorithm>
#include <cmath>

namespace lunor::binseg {

using text::format;

LunorError non_finite_cost_error(std::uint64_t start, std::uint64_t end, double cost) {
  return LunorError::numerical_issue(format("non-finite segment cost at [{}, {}): {}", start, end, cost));
}

LunorError non_finite_gain_error(std::string_view range_label, std::uint64_t start, std::uint64_t end,
                                 std::uint64_t split, double full, double left, double right, double gain) {
  return LunorError::numerical_issue(
      format("non-finite gain at {}=[{}, {}), split={}: full_cost={}, left_cost={}, right_cost={}, gain={}",
             range_label, start, end, split, full, left, right, gain));
}

namespace {

// The index of the first candidate >= x in the strictly ascending list.
// Candidates mostly form a grid (every jump-th position), so the index is
// first guessed from the list's ends and looked up by binary search only
// when the guess fails its check: on long series a binary search misses the
// cache at nearly every step.
std::size_t first_at_least(std::span<const std::uint64_t> candidates, std::uint64_t x) {
  const std::uint64_t front = candidates.front();
  const std::uint64_t back = candidates.back();
  if (x <= front) return 0;
  if (x > back) return candidates.size();
  // front < x <= back, so there are at least two candidates and back > front.
  const std::size_t steps = candidates.size() - 1;
  const double guess = std::ceil(static_cast<double>(x - front) * static_cast<double>(steps) /
                                 static_cast<double>(back - front));
  if (guess >= 1.0 && guess <= static_cast<double>(steps)) {
    const auto at = static_cast<std::size_t>(guess);
    if (candidates[at - 1] < x && candidates[at] >= x) return at;
  }
  return static_cast<std::size_t>(std::lower_bound(candidates.begin(), candidates.end(), x) - candidates.begin());
}

}  // namespace

std::optional<CandidateWindow> candidate_window(std::span<const std::uint64_t> candidates, std::uint64_t lo,
                                                std::uint64_t hi) {
  if (lo > hi || candidates.empty()) return std::nullopt;
  const std::size_t first = first_at_least(candidates, lo);
  const std::size_t last = hi >= candidates.back() ? candidates.size() : first_at_least(candidates, hi + 1);
  if (first >= last) return std::nullopt;
  return CandidateWindow{first, last};
}

namespace {

// a goes before b: larger gain, then smaller split, then smaller start.
bool better(const FrontierItem& a, const FrontierItem& b) {
  if (a.gain != b.gain) return a.gain > b.gain;
  if (a.split != b.split) return a.split < b.split;
  return a.start < b.start;
}

// The heap's order: a after b when b is the better pick.
bool picked_later(const FrontierItem& a, const FrontierItem& b) { return better(b, a); }

}  // namespace

void push_frontier_item(std::vector<FrontierItem>& frontier, const FrontierItem& item) {
  frontier.push_back(item);
  std::push_heap(frontier.begin(), frontier.end(), picked_later);
}

FrontierItem pop_best_frontier_item(std::vector<FrontierItem>& frontier) {
  if (frontier.empty()) invariant_failure("pick from an empty frontier");
  std::pop_heap(frontier.begin(), frontier.end(), picked_later);
  const FrontierItem item = frontier.back();
  frontier.pop_back();
  return item;
}

Status insert_sorted_unique(AcceptedSplits& accepted, std::uint64_t split, std::string_view detector) {
  if (!accepted.insert(split).second) {
    return LunorError::invalid_input(
        format("duplicate split selected at {}; internal {} state is inconsistent", split, detector));
  }
  return {};
}

std::vector<std::uint64_t> build_result_breakpoints(std::uint64_t n, const AcceptedSplits& accepted) {
  std::vector<std::uint64_t> out;
  out.reserve(accepted.size() + 1);
  out.assign(accepted.begin(), accepted.end());
  out.push_back(n);
  return out;
}

}  // namespace lunor::binseg
