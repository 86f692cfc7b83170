#include "costs/rank.hpp"

#include <algorithm>
#include <numeric>
#include <span>

#include "core/execution_context.hpp"
#include "core/order_select.hpp"
#include "core/paced_sort.hpp"

namespace lunor {

// Centred ranks keep the prefix sums of squares small (about n^3 / 12 instead
// of n^3 / 3), so long series keep their precision; the cost does not change
// under the shift.
Result<std::vector<double>> costs::centred_average_ranks(std::span<const double> column) {
  const std::size_t n = column.size();
  // Every pass over the column asks the installed poll, the sort included.
  PassPoll poll;
  std::vector<std::uint64_t> keys;
  LUNOR_TRY(grow_in_pieces(keys, n, poll, [&](std::size_t first, std::size_t last) {
    for (std::size_t t = first; t < last; ++t) keys[t] = order_select::order_key(column[t]);
  }));
  std::vector<std::size_t> order;
  LUNOR_TRY(grow_in_pieces(order, n, poll, [&](std::size_t first, std::size_t last) {
    std::iota(order.begin() + static_cast<std::ptrdiff_t>(first), order.begin() + static_cast<std::ptrdiff_t>(last),
              first);
  }));
  // The row index breaks ties, so the order is the same for any sort.
  const bool sorted = sort_in_pieces(
      order, [&keys](std::size_t a, std::size_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; },
      [&](std::uint64_t work) { return poll.piece_done(work).ok(); });
  if (!sorted) return LunorError::cancelled();
  std::vector<double> ranks;
  LUNOR_TRY(grow_in_pieces(ranks, n, poll, [](std::size_t, std::size_t) {}));
  // Runs of ties are walked whole, each piece ending at a run's end.
  std::size_t p = 0;
  while (p < n) {
    const std::size_t piece_end = n - p < kPassPiece ? n : p + kPassPiece;
    const std::size_t piece_start = p;
    while (p < piece_end) {
      std::size_t q = p + 1;
      while (q < n && keys[order[q]] == keys[order[p]]) ++q;
      // rank - (n + 1) / 2 = (p + 1 + q) / 2 - (n + 1) / 2, exact in doubles.
      const double rank = (static_cast<double>(q + p) - static_cast<double>(n)) * 0.5;
      for (std::size_t k = p; k < q; ++k) ranks[order[k]] = rank;
      p = q;
    }
    LUNOR_TRY(poll.piece_done(p - piece_start));
  }
  return ranks;
}

}  // namespace lunor
