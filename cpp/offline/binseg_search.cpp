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
