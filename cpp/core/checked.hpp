// Checked size, index and counter arithmetic. The offline engine never wraps:
// an overflow becomes an error whose message the caller words (naming the
// quantity). The online detectors' counters saturate instead.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"

namespace lunor::checked {

template <class T>
std::optional<T> add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
std::optional<T> sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
std::optional<T> mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The same operations, failing with ResourceLimit and the caller's message.
template <class T>
Result<T> add_or(T a, T b, std::string_view overflow_message) {
  if (auto r = add(a, b)) return *r;
  return LunorError::resource_limit(std::string(overflow_message));
}
template <class T>
Result<T> mul_or(T a, T b, std::string_view overflow_message) {
  if (auto r = mul(a, b)) return *r;
  return LunorError::resource_limit(std::string(overflow_message));
}

// Work counters of the offline searches: "{} counter overflow".
inline Status increment_counter(std::uint64_t& counter, std::uint64_t by, std::string_view name) {
  if (__builtin_add_overflow(counter, by, &counter)) {
    counter = std::numeric_limits<std::uint64_t>::max();
    return LunorError::resource_limit(text::format("{} counter overflow", name));
  }
  return {};
}

template <class T>
T saturating_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) {
    return (b > T(0)) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  }
  return r;
}

}  // namespace lunor::checked
