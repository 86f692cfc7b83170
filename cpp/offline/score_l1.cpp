#include "offline/score_l1.hpp"

#include <algorithm>
#include <cstring>

#include "offline/evaluation_work.hpp"

namespace lunor::partition {

namespace {

template <class T>
T* at_least(std::vector<T>& v, std::size_t size) {
  if (v.size() < size) v.resize(size);
  return v.data();
}

// Blocks of new rows up to this length are inserted one value at a time (a
// binary search and a move of the larger values each); longer ones are
// sorted and merged in one pass.
constexpr std::uint64_t kInsertEach = 8;

// The first of value[0..size) above `key` in the total order (size when none
// is), without branches on the values.
std::size_t upper_bound(const double* value, std::size_t size, std::int64_t key) {
  if (size == 0) return 0;
  const double* base = value;
  std::size_t n = size;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = costs::total_order_key(base[half]) <= key ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - value) + (costs::total_order_key(*base) <= key ? 1 : 0);
}

}  // namespace

void L1MedianScorer::insert_rows(Window& w, const double* values, std::size_t stride, std::uint64_t from,
                                 std::uint64_t to) {
  const std::uint64_t length = to - from;
  double* value = at_least(w.value, w.size + length);
  double* row = at_least(w.row, w.size + length);
  if (length <= kInsertEach) {
    for (std::uint64_t r = from; r < to; ++r) {
      const double x = values[r * stride];
      const std::size_t at = upper_bound(value, w.size, costs::total_order_key(x));
      std::memmove(value + at + 1, value + at, (w.size - at) * sizeof(double));
      std::memmove(row + at + 1, row + at, (w.size - at) * sizeof(double));
      value[at] = x;
      row[at] = static_cast<double>(r);
      ++w.size;
    }
    return;
  }
  auto* block = at_least(block_, length);
  for (std::uint64_t k = 0; k < length; ++k) {
    block[k] = {costs::total_order_key(values[(from + k) * stride]), static_cast<double>(from + k)};
  }
  std::sort(block, block + length);
  // Merged from the back, so the window's entries move only into places
  // already read.
  std::size_t from_window = w.size;
  std::size_t from_block = length;
  std::size_t to_index = w.size + length;
  while (from_block > 0) {
    const auto& next = block[from_block - 1];
    if (from_window > 0 && costs::total_order_key(value[from_window - 1]) > next.first) {
      --from_window;
      --to_index;
      value[to_index] = value[from_window];
      row[to_index] = row[from_window];
    } else {
      --from_block;
      --to_index;
      value[to_index] = costs::from_total_order_key(next.first);
      row[to_index] = next.second;
    }
  }
  w.size += length;
}

L1NextScoreFloor::L1NextScoreFloor(const L1MedianCache& cache, double beta) {
  const double rows = static_cast<double>(cache.n) * static_cast<double>(cache.d);
  if (!(rows < 0x1p40) || !(std::fabs(beta) <= 0x1p1000)) return;
  // A NaN fails the comparison as an infinity does.
  bool small = true;
  for (const double x : cache.cells) small &= std::fabs(x) <= 0x1p900;
  usable_ = small;
  d_ = static_cast<double>(cache.d);
}

// Brings every window to the rows [window_from_, end) with window_from_ <=
// first: new rows inserted, and the rows before `first` dropped once they
// are an eighth of those after it. A batch that does not continue the last
// one (another cache, an earlier end or first start) starts the windows
// afresh.
void L1MedianScorer::advance_windows(const L1MedianCache& cache, std::uint64_t first, std::uint64_t end) {
  const std::uint64_t d = cache.d;
  if (cache_ != &cache || windows_.size() != d || end < window_to_ || first < window_from_) {
    cache_ = &cache;
    windows_.resize(d);
    for (Window& w : windows_) w.size = 0;
    window_from_ = first;
    window_to_ = first;
  }
  const bool drop = 8 * (first - window_from_) > end - first;
  const double first_row = static_cast<double>(first);
  for (std::uint64_t j = 0; j < d; ++j) {
    Window& w = windows_[j];
    if (drop) {
      std::size_t kept = 0;
      for (std::size_t k = 0; k < w.size; ++k) {
        w.value[kept] = w.value[k];
        w.row[kept] = w.row[k];
        kept += w.row[k] >= first_row ? 1 : 0;
      }
      w.size = kept;
    }
    if (window_to_ < end) insert_rows(w, cache.cells.data() + j, d, window_to_, end);
  }
  if (drop) window_from_ = first;
  window_to_ = end;
}

ScoreSummary L1MedianScorer::score(const CostL1Median& model, const L1MedianCache& cache, const StartBatch& starts,
                                   std::uint64_t end, double beta, double* score_out, BatchPause* pause) {
  const std::size_t count = starts.count;
  const std::uint64_t* position = starts.positions;
  // The model's own path where the kernels' assumptions fail: a start not
  // below the end or an end past the series (the model reports either), or
  // rows that do not convert to doubles exactly.
  if (count == 0 || position[count - 1] >= end || end > cache.n || end >= (std::uint64_t{1} << 53)) {
    return score_each(model, cache, starts, end, beta, score_out);
  }
  advance_windows(cache, position[0], end);

  const std::size_t lanes = count + kScorePadding;
  double* const start = at_least(start_, lanes);
  double* const hi_count = at_least(hi_count_, lanes);
  double* const median = at_least(median_, lanes);
  double* const total = at_least(total_, lanes);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t m = end - position[i];
    start[i] = static_cast<double>(position[i]);
    hi_count[i] = static_cast<double>(m / 2 + 1);
  }
  std::fill(hi_count + count, hi_count + lanes, 0.0);
  std::fill(total, total + lanes, 0.0);

  const bool strict = model.repro_mode() == ReproMode::Strict;
  const std::uint64_t d = cache.d;
  // Parts hold a multiple of kPartAlign starts, so that every vector group
  // of the kernels lies within one part and lanes are scored as in one pass.
  constexpr std::size_t kPartAlign = 32;
  const std::size_t window = std::max<std::size_t>(windows_.empty() ? 1 : windows_[0].size, 1);
  std::size_t part = count;
  if (pause != nullptr) {
    const std::size_t fits = static_cast<std::size_t>(kStepWork / (window * d)) / kPartAlign * kPartAlign;
    part = std::max(kPartAlign, fits);
  }
  for (std::size_t first = 0; first < count; first += part) {
    const std::size_t size = std::min(part, count - first);
    for (std::uint64_t j = 0; j < d; ++j) {
      const Window& w = windows_[j];
      find_l1_medians(L1MiddleRanks{w.value.data(), w.row.data(), w.size, start + first, hi_count + first,
                                    static_cast<double>(end), median + first, size});
      const double* values = cache.cells.data() + j;
      add_l1_deviation_sums(L1Deviations{values, d, position + first, start + first, median + first, total + first,
                                         size, end},
                            strict);
    }
    if (pause != nullptr && !pause->carry_on(size * window * d)) return ScoreSummary{};
  }

  return score_l1_totals(total, starts.f, count, beta, score_out);
}

}  // namespace lunor::partition
