// A sort that can stop between pieces of its work: long lists (a requested
// count of WBS intervals, the rows of a long series to rank) would otherwise
// keep a run from its controls for seconds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace lunor {

// Items per piece of work: a run sorted, or a stretch of a merge.
inline constexpr std::size_t kSortPiece = std::size_t{1} << 14;

// Sorts `list` under `less` as std::sort does, for lists in which items that
// neither order before the other are identical (so every sort gives the same
// list): runs of kSortPiece items are sorted, then merged pairwise into a
// second list, kSortPiece items at a time. `pause(work)` follows every piece
// with the items it handled (a run sort counting 16 per item); when it
// answers false the sort stops, leaving the list in no useful order, and the
// answer is false. Short or already sorted lists are sorted in one go, and so
// is any list when the second one cannot be had.
template <class T, class Less, class Pause>
bool sort_in_pieces(std::vector<T>& list, Less less, Pause&& pause) {
  const std::size_t size = list.size();
  if (size <= kSortPiece) {
    std::sort(list.begin(), list.end(), less);
    return true;
  }
  if (std::is_sorted(list.begin(), list.end(), less)) return true;
  std::vector<T> other;
  try {
    other.resize(size);
  } catch (const std::bad_alloc&) {
    std::sort(list.begin(), list.end(), less);
    return true;
  }
  for (std::size_t first = 0; first < size; first += kSortPiece) {
    const std::size_t last = std::min(size, first + kSortPiece);
    std::sort(list.begin() + static_cast<std::ptrdiff_t>(first), list.begin() + static_cast<std::ptrdiff_t>(last),
              less);
    if (!pause(std::uint64_t{16} * (last - first))) return false;
  }
  T* from = list.data();
  T* to = other.data();
  for (std::size_t width = kSortPiece; width < size; width *= 2) {
    for (std::size_t first = 0; first < size; first += 2 * width) {
      const T* a = from + first;
      const T* const a_end = from + std::min(size, first + width);
      const T* b = a_end;
      const T* const b_end = from + std::min(size, first + 2 * width);
      T* out = to + first;
      while (a != a_end || b != b_end) {
        // Ties take the left run first, as a stable merge does.
        for (std::size_t k = 0; k < kSortPiece && (a != a_end || b != b_end); ++k) {
          *out++ = (b == b_end || (a != a_end && !less(*b, *a))) ? *a++ : *b++;
        }
        if (!pause(std::uint64_t{kSortPiece})) return false;
      }
    }
    std::swap(from, to);
  }
  if (from != list.data()) list.swap(other);
  return true;
}

}  // namespace lunor
