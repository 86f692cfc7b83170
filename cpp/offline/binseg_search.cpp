#include "offline/binseg_search.hpp"

#include <algorithm>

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

std::optional<CandidateWindow> candidate_window(std::span<const std::uint64_t> candidates, std::uint64_t lo,
                                                std::uint64_t hi) {
  if (lo > hi || candidates.empty()) return std::nullopt;
  const auto first = std::lower_bound(candidates.begin(), candidates.end(), lo);
  const auto last = std::upper_bound(candidates.begin(), candidates.end(), hi);
  if (first >= last) return std::nullopt;
  return CandidateWindow{static_cast<std::size_t>(first - candidates.begin()),
                         static_cast<std::size_t>(last - candidates.begin())};
}

namespace {

// a goes before b: larger gain, then smaller split, then smaller start.
bool better(const FrontierItem& a, const FrontierItem& b) {
  if (a.gain != b.gain) return a.gain > b.gain;
  if (a.split != b.split) return a.split < b.split;
  return a.start < b.start;
}

}  // namespace

std::optional<std::size_t> pick_best_frontier_index(std::span<const FrontierItem> frontier) {
  if (frontier.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < frontier.size(); ++i) {
    if (better(frontier[i], frontier[best])) best = i;
  }
  return best;
}

FrontierItem take_frontier_item(std::vector<FrontierItem>& frontier, std::size_t index) {
  if (index >= frontier.size()) invariant_failure("frontier index out of range");
  const FrontierItem item = frontier[index];
  frontier[index] = frontier.back();
  frontier.pop_back();
  return item;
}

Status insert_sorted_unique(std::vector<std::uint64_t>& accepted, std::uint64_t split, std::string_view detector) {
  const auto at = std::lower_bound(accepted.begin(), accepted.end(), split);
  if (at != accepted.end() && *at == split) {
    return LunorError::invalid_input(
        format("duplicate split selected at {}; internal {} state is inconsistent", split, detector));
  }
  accepted.insert(at, split);
  return {};
}

std::vector<std::uint64_t> build_result_breakpoints(std::uint64_t n, std::span<const std::uint64_t> accepted) {
  std::vector<std::uint64_t> out;
  out.reserve(accepted.size() + 1);
  out.assign(accepted.begin(), accepted.end());
  out.push_back(n);
  return out;
}

}  // namespace lunor::binseg
