// Number texts shared by every message, note, representation and JSON writer.
//
// Digits always come from std::to_chars in its shortest scientific form and are
// laid out here: the fixed form of to_chars prints the exact binary expansion
// of large values (1e23 as 99999999999999991611392), not the shortest digits.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace lunor::text {

// Shortest round-trip decimal, positional, never an exponent, no ".0" on whole
// values: 1, 0.5, 268435456, 100000000000000000000000, -0, NaN, inf, -inf.
std::string display(double v);
// The same rules for a 32-bit float, with the float's own shortest digits.
std::string display(float v);
// Debug form: always a fractional digit on positional values (10.0); exponent
// form below 1e-4 (non-zero) and from 1e16 upward (1e16, 1.5e-5).
std::string debug(double v);
// JSON layout: plain decimal with at least one fractional digit when the
// decimal exponent E of the first digit is in [-5, 15] (0.0, 100.0, 0.00001),
// otherwise 1e+16, 1.5e-7; non-finite values as null.
std::string json(double v);
// Exactly six decimals, correctly rounded ("{:.6}"); NaN, inf, -inf as words.
std::string fixed6(double v);
// Exactly three decimals, correctly rounded ("{:.3}"); NaN, inf, -inf as words.
std::string fixed3(double v);

// The parts in order with `separator` between neighbours; "" for none.
std::string join(std::span<const std::string> parts, std::string_view separator);

// The text an argument takes in format(): integers in decimal, doubles in
// display form, booleans as true/false, strings unchanged.
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return std::string(s); }
inline std::string to_text(char c) { return std::string(1, c); }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
inline std::string to_text(double v) { return display(v); }
inline std::string to_text(float v) { return display(v); }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
std::string to_text(I v) {
  return std::to_string(v);
}

namespace detail {
void format_into(std::string& out, std::string_view fmt, const std::string* args, std::size_t count);
}

// Replaces each "{}" in `fmt`, in order, with the text of the next argument.
// "{{" and "}}" stand for literal braces.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    detail::format_into(out, fmt, nullptr, 0);
  } else {
    const std::string texts[] = {to_text(args)...};
    detail::format_into(out, fmt, texts, sizeof...(Args));
  }
  return out;
}

}  // namespace lunor::text
