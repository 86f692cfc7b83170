#include "costs/rank.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <span>

#include "core/execution_context.hpp"
#include "core/paced_sort.hpp"

namespace lunor {

namespace {

// A key whose unsigned order is the IEEE total order of the double: negative
// values have all bits flipped, the others only the sign bit.
std::uint64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace

// Centred ranks keep the prefix sums of squares small (about n^3 / 12 instead
// of n^3 / 3), so long series keep their precision; the cost does not change
// under the shift.
Result<std::vector<double>> costs::centred_average_ranks(std::span<const double> column) {
  const std::size_t n = column.size();
  std::vector<std::uint64_t> keys(n);
  for (std::size_t t = 0; t < n; ++t) keys[t] = total_order_key(column[t]);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The row index breaks ties, so the order is the same for any sort.
  InterruptPoll* const poll = current_interrupt_poll();
  StepClock clock;
  const bool sorted = sort_in_pieces(
      order, [&keys](std::size_t a, std::size_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; },
      [&](std::uint64_t work) {
        return clock.step_done(work) == StepClock::Due::Nothing || poll == nullptr || !poll->interrupted();
      });
  if (!sorted) return LunorError::cancelled();
  std::vector<double> ranks(n);
  std::size_t p = 0;
  while (p < n) {
    std::size_t q = p + 1;
    while (q < n && keys[order[q]] == keys[order[p]]) ++q;
    // rank - (n + 1) / 2 = (p + 1 + q) / 2 - (n + 1) / 2, exact in doubles.
    const double rank = (static_cast<double>(q + p) - static_cast<double>(n)) * 0.5;
    for (std::size_t k = p; k < q; ++k) ranks[order[k]] = rank;
    p = q;
  }
  return ranks;
}

}  // namespace lunor
