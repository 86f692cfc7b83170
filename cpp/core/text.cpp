/*
 * Lays out the shortest round-trip digits of a floating value in several text forms, and provides
 * a small brace formatter. shortest() takes the sign, the digit string and the decimal exponent
 * from to_chars scientific output. positional() and exponential() arrange that Decimal, and
 * display, debug and json choose between them by magnitude or exponent. Non-finite values are
 * handled before shortest() is called, because it needs a finite input. fixed_decimals uses
 * snprintf instead, and format_into substitutes argument texts that were rendered beforehand.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/error.hpp"

namespace lunor::text {
namespace {

// Shortest round-trip digits of a finite value: sign, significant digits
// (no leading or trailing zeros, "0" for zero) and the decimal exponent of
// the first digit.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// For example, "1.25e+02" becomes digits "125" with exponent 2, and "-5e-07" becomes negative,
// "5", -7. The trailing-zero strip keeps at least one digit, so zero stays "0".
template <class F>
Decimal shortest(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc()) invariant_failure("to_chars failed on a finite value");
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto epos = s.find('e');
  for (char c : s.substr(0, epos)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = s.substr(epos + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  // from_chars does not accept a leading plus sign, which is why it was removed just above.
  std::from_chars(es.data(), es.data() + es.size(), exp);
  d.exponent = exp;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Positional layout without exponent; no fractional part for whole values.
std::string positional(const Decimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.digits == "0") {
    out.push_back('0');
    return out;
  }
  const int k = static_cast<int>(d.digits.size());
  // For digits "125": exponent 2 gives int_len 3, which equals k, so "125"; exponent 4 pads to
  // "12500"; exponent 0 splits to "1.25".
  if (d.exponent >= 0) {
    const int int_len = d.exponent + 1;
    if (k <= int_len) {
      out += d.digits;
      out.append(static_cast<std::size_t>(int_len - k), '0');
    } else {
      out.append(d.digits, 0, static_cast<std::size_t>(int_len));
      out.push_back('.');
      out.append(d.digits, static_cast<std::size_t>(int_len), std::string::npos);
    }
  } else {
    // An exponent of -3 writes two zeros after "0.", so digits "125" become "0.00125".
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

// Mantissa "d" or "d.ddd" followed by `e`, an optional sign and the exponent.
std::string exponential(const Decimal& d, bool plus_sign) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  if (d.exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  // The sign was already written, so only the magnitude follows: exponent -7 gives "e-7".
  out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
  return out;
}

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

std::string display(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  return positional(shortest(v));
}

std::string display(float v) {
  if (!std::isfinite(v)) return non_finite(static_cast<double>(v));
  return positional(shortest(v));
}

std::string debug(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  const double mag = std::fabs(v);
  const Decimal d = shortest(v);
  // The mag != 0 test keeps zero positional as "0.0". 1.5e-5 becomes "1.5e-5", and 1e16 becomes
  // "1e16".
  if (mag != 0.0 && (mag < 1e-4 || mag >= 1e16)) return exponential(d, false);
  std::string out = positional(d);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string json(double v) {
  if (!std::isfinite(v)) return "null";
  const Decimal d = shortest(v);
  // 1e-5 has exponent -5 and gives "0.00001". 1.5e-7 gives "1.5e-7", and 1e16 gives "1e+16".
  if (d.digits == "0" || (d.exponent >= -5 && d.exponent <= 15)) {
    std::string out = positional(d);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  return exponential(d, true);
}

namespace {

// %.Nf rounds the exact binary value correctly; large values need room.
std::string fixed_decimals(double v, const char* spec) {
  if (!std::isfinite(v)) return non_finite(v);
  char small[64];
  const int len = std::snprintf(small, sizeof small, spec, v);
  // snprintf returns the length it needs, which can exceed 64 bytes for large values (1e300 with
  // %.6f needs over 300). The second call gets room for the terminator, and resize then drops it.
  if (len >= 0 && static_cast<std::size_t>(len) < sizeof small) return std::string(small, static_cast<std::size_t>(len));
  std::string big(static_cast<std::size_t>(len) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec, v);
  big.resize(static_cast<std::size_t>(len));
  return big;
}

}  // namespace

std::string fixed6(double v) { return fixed_decimals(v, "%.6f"); }
std::string fixed3(double v) { return fixed_decimals(v, "%.3f"); }

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

namespace detail {

// Doubled braces are tested before "{}", so "{{}" gives a literal "{}" and uses no argument. A
// count mismatch in either direction ends in invariant_failure, not in an error result.
void format_into(std::string& out, std::string_view fmt, const std::string* args, std::size_t count) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out.push_back('{');
      ++i;
    } else if (c == '}' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      out.push_back('}');
      ++i;
    } else if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      if (next >= count) invariant_failure("format: more placeholders than arguments in \"" + std::string(fmt) + "\"");
      out += args[next++];
      ++i;
    } else {
      out.push_back(c);
    }
  }
  if (next != count) invariant_failure("format: more arguments than placeholders in \"" + std::string(fmt) + "\"");
}

}  // namespace detail
}  // namespace lunor::text
