// Order statistics of doubles without sorting: the values of given ranks in
// IEEE total order (-0 before +0, the infinities at the ends), found by radix
// selection over keys whose unsigned order is that order. A key maps back to
// the very bits it came from, so a selected value is exactly the element of
// that rank in a sorted copy. Every pass over a long list goes in pieces that
// ask the thread's installed interrupt poll (see PassPoll).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/error.hpp"
#include "core/execution_context.hpp"

namespace lunor::order_select {

// A key whose unsigned order is the total order of non-NaN doubles, and back.
inline std::uint64_t order_key(double x) noexcept {
  // Negative values have every bit flipped, the others only the sign: a
  // mask from the sign bit, without a branch that random signs mispredict.
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const auto flip = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63);
  return bits ^ (flip | (std::uint64_t{1} << 63));
}
inline double from_order_key(std::uint64_t key) noexcept {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

// Up to this many keys are selected by comparison: clearing the 2^16 counts
// of a radix pass costs more than the whole selection there.
inline constexpr std::size_t kFewKeys = std::size_t{1} << 15;
// Radix passes sort out sixteen bits at a time, from the top.
inline constexpr int kTop = 48;
inline constexpr std::size_t kTopDigits = std::size_t{1} << 16;

// The key of rank k (0-based) among `keys`, which are reordered. Keys that
// are known to share their top digits start below them: `shift` is the
// lowest bit of the first digit to sort out and `prefix` the digits above it.
Result<std::uint64_t> select_key(std::span<std::uint64_t> keys, std::size_t k, PassPoll& poll, int shift = kTop,
                                 std::uint64_t prefix = 0);

// The key of rank k - 1 among the keys of `values` when `upper` is the key of
// rank k: the largest key below it when at least k keys are below it, else
// `upper` itself (a tie).
Result<std::uint64_t> key_below(std::span<const double> values, std::uint64_t upper, std::size_t k, PassPoll& poll);

// `size` values, `stride` apart from `first` (a column of a row-major table).
struct Spaced {
  const double* first = nullptr;
  std::size_t size = 0;
  std::size_t stride = 1;
};

// The values of ranks `lo` and `hi` (lo <= hi < size) among `values`, none of
// them NaN. The values are only read; the work is a few passes over them and
// memory for the one or two radix buckets that hold the ranks.
Result<std::pair<double, double>> select_two(Spaced values, std::size_t lo, std::size_t hi, PassPoll& poll);
inline Result<std::pair<double, double>> select_two(std::span<const double> values, std::size_t lo, std::size_t hi,
                                                    PassPoll& poll) {
  return select_two(Spaced{values.data(), values.size(), 1}, lo, hi, poll);
}

// The same among the distances |x - centre| of the values from `centre`,
// each computed as it is read: no list of them is made.
Result<std::pair<double, double>> select_two_distances(Spaced values, double centre, std::size_t lo, std::size_t hi,
                                                       PassPoll& poll);

}  // namespace lunor::order_select
