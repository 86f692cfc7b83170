/*
 * Computes the index range of admissible splits for one WBS interval; the header's segment search
 * uses it.
 */
#include "offline/wbs_search.hpp"

namespace lunor::wbs {

Result<std::optional<binseg::CandidateWindow>> split_window_for_interval(std::uint64_t start, std::uint64_t end,
                                                                         std::span<const std::uint64_t> candidates,
                                                                         std::uint64_t min_len) {
  // An empty or reversed interval has no split.
  if (start >= end) return std::optional<binseg::CandidateWindow>{};
  const std::optional<std::uint64_t> lower = checked::add(start, min_len);
  if (!lower) return LunorError::resource_limit("interval lower bound overflow");
  // When min_len exceeds end, the upper bound clamps to 0 instead of wrapping.
  const std::uint64_t upper = min_len > end ? 0 : end - min_len;
  return binseg::candidate_window(candidates, *lower, upper);
}

}  // namespace lunor::wbs
