#include "core/order_select.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace lunor::order_select {

namespace {

constexpr std::uint64_t kDigit = 0xFFFF;

// The bucket (digit) that holds rank k under the counts of a radix pass, and
// k's rank among the keys of that bucket.
struct Bucket {
  std::uint64_t digit = 0;
  std::size_t rank = 0;
};
Bucket locate(const std::vector<std::size_t>& count, std::size_t k) {
  Bucket b;
  while (k >= count[b.digit]) k -= count[b.digit++];
  b.rank = k;
  return b;
}

// Ranks lo <= hi of a short list, which is reordered.
std::pair<std::uint64_t, std::uint64_t> two_by_comparison(std::span<std::uint64_t> keys, std::size_t lo,
                                                          std::size_t hi) {
  const auto at = [&](std::size_t k) { return keys.begin() + static_cast<std::ptrdiff_t>(k); };
  std::nth_element(keys.begin(), at(hi), keys.end());
  // The keys before position hi are the hi smallest.
  if (lo < hi) std::nth_element(keys.begin(), at(lo), at(hi));
  return {keys[lo], keys[hi]};
}

Result<std::pair<std::uint64_t, std::uint64_t>> two_keys(std::span<std::uint64_t> keys, std::size_t lo,
                                                         std::size_t hi, PassPoll& poll, int shift,
                                                         std::uint64_t prefix);

// One radix pass for ranks lo <= hi over `size` keys given by `key_of(i)`,
// which share the digits above `shift` (given in `prefix`): the keys are
// counted by their digit at `shift`, and the one or two buckets that hold the
// ranks are copied out and searched further. Only those buckets are copied.
template <class KeyOf>
Result<std::pair<std::uint64_t, std::uint64_t>> split_two(std::size_t size, KeyOf key_of, std::size_t lo,
                                                          std::size_t hi, PassPoll& poll, int shift,
                                                          std::uint64_t prefix) {
  std::vector<std::size_t> count(kDigit + 1);
  LUNOR_TRY(run_in_pieces(size, poll, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) ++count[(key_of(i) >> shift) & kDigit];
  }));
  const Bucket low = locate(count, lo);
  const Bucket high = locate(count, hi);
  if (shift == 0) return std::pair{prefix | low.digit, prefix | high.digit};
  std::vector<std::uint64_t> lower;
  std::vector<std::uint64_t> upper;
  lower.reserve(count[low.digit]);
  if (high.digit != low.digit) upper.reserve(count[high.digit]);
  LUNOR_TRY(run_in_pieces(size, poll, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const std::uint64_t key = key_of(i);
      const std::uint64_t digit = (key >> shift) & kDigit;
      if (digit == low.digit) {
        lower.push_back(key);
      } else if (digit == high.digit) {
        upper.push_back(key);
      }
    }
  }));
  const std::uint64_t low_prefix = prefix | low.digit << shift;
  if (high.digit == low.digit) return two_keys(lower, low.rank, high.rank, poll, shift - 16, low_prefix);
  LUNOR_ASSIGN(const std::uint64_t a, select_key(lower, low.rank, poll, shift - 16, low_prefix));
  LUNOR_ASSIGN(const std::uint64_t b, select_key(upper, high.rank, poll, shift - 16, prefix | high.digit << shift));
  return std::pair{a, b};
}

struct KeysAt {
  const std::uint64_t* keys;
  std::uint64_t operator()(std::size_t i) const noexcept { return keys[i]; }
};

struct SpacedKeysAt {
  Spaced values;
  std::uint64_t operator()(std::size_t i) const noexcept { return order_key(values.first[i * values.stride]); }
};

struct DistanceKeysAt {
  Spaced values;
  double centre;
  std::uint64_t operator()(std::size_t i) const noexcept {
    return order_key(std::fabs(values.first[i * values.stride] - centre));
  }
};

// Ranks lo <= hi among `keys` (reordered), which share the digits above
// `shift`.
Result<std::pair<std::uint64_t, std::uint64_t>> two_keys(std::span<std::uint64_t> keys, std::size_t lo,
                                                         std::size_t hi, PassPoll& poll, int shift,
                                                         std::uint64_t prefix) {
  if (keys.size() <= kFewKeys) return two_by_comparison(keys, lo, hi);
  if (lo == hi) {
    LUNOR_ASSIGN(const std::uint64_t key, select_key(keys, hi, poll, shift, prefix));
    return std::pair{key, key};
  }
  return split_two(keys.size(), KeysAt{keys.data()}, lo, hi, poll, shift, prefix);
}

}  // namespace

// A radix selection, sixteen bits at a time from the top, each pass keeping
// only the keys of the bucket that holds rank k. Two streaming passes over a
// long list do most of the work, where a comparison selection makes several.
// Every pass asks `poll`.
Result<std::uint64_t> select_key(std::span<std::uint64_t> keys, std::size_t k, PassPoll& poll, int shift,
                                 std::uint64_t prefix) {
  const auto select_by_comparison = [&](std::span<std::uint64_t> few) {
    std::nth_element(few.begin(), few.begin() + static_cast<std::ptrdiff_t>(k), few.end());
    return few[k];
  };
  if (keys.size() <= kFewKeys) return select_by_comparison(keys);
  std::vector<std::size_t> count(kDigit + 1);
  const auto count_digits = [&](int at) {
    std::fill(count.begin(), count.end(), 0);
    return run_in_pieces(keys.size(), poll, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) ++count[(keys[i] >> at) & kDigit];
    });
  };
  for (; shift > 0; shift -= 16) {
    LUNOR_TRY(count_digits(shift));
    std::uint64_t digit = 0;
    while (k >= count[digit]) k -= count[digit++];
    prefix |= digit << shift;
    std::size_t kept = 0;
    // Kept keys move only towards the front, never past the piece read.
    LUNOR_TRY(run_in_pieces(keys.size(), poll, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) {
        const std::uint64_t key = keys[i];
        if (((key >> shift) & kDigit) == digit) keys[kept++] = key;
      }
    }));
    keys = keys.first(kept);
    if (kept <= kFewKeys) return select_by_comparison(keys);
  }
  // The keys left share every digit but the last: sort out the last one.
  LUNOR_TRY(count_digits(0));
  std::uint64_t digit = 0;
  while (k >= count[digit]) k -= count[digit++];
  return prefix | digit;
}

Result<std::uint64_t> key_below(std::span<const double> values, std::uint64_t upper, std::size_t k, PassPoll& poll) {
  std::size_t below = 0;
  std::uint64_t lower = 0;
  LUNOR_TRY(run_in_pieces(values.size(), poll, [&](std::size_t first, std::size_t last) {
    for (const double x : values.subspan(first, last - first)) {
      const std::uint64_t key = order_key(x);
      if (key < upper) {
        ++below;
        lower = key > lower ? key : lower;
      }
    }
  }));
  return below < k ? upper : lower;
}

namespace {

template <class KeyOf>
Result<std::pair<double, double>> select_two_of(std::size_t size, KeyOf key_of, std::size_t lo, std::size_t hi,
                                                PassPoll& poll) {
  if (lo > hi || hi >= size) invariant_failure("select_two: ranks out of order or out of range");
  std::pair<std::uint64_t, std::uint64_t> keys;
  if (size <= kFewKeys) {
    std::vector<std::uint64_t> few(size);
    for (std::size_t i = 0; i < size; ++i) few[i] = key_of(i);
    keys = two_by_comparison(few, lo, hi);
  } else {
    LUNOR_ASSIGN(keys, split_two(size, key_of, lo, hi, poll, kTop, 0));
  }
  return std::pair{from_order_key(keys.first), from_order_key(keys.second)};
}

}  // namespace

Result<std::pair<double, double>> select_two(Spaced values, std::size_t lo, std::size_t hi, PassPoll& poll) {
  return select_two_of(values.size, SpacedKeysAt{values}, lo, hi, poll);
}

Result<std::pair<double, double>> select_two_distances(Spaced values, double centre, std::size_t lo, std::size_t hi,
                                                       PassPoll& poll) {
  return select_two_of(values.size, DistanceKeysAt{values, centre}, lo, hi, poll);
}

}  // namespace lunor::order_select
