/*
 * Implements the pull JSON reader over a text held as a view, with an index `i_` into it and a
 * container depth. Scalars are read directly. SeqAccess and MapAccess hand out elements and keys
 * one by one and check commas, while end_seq, end_map and end_visited check the closing bracket.
 * Errors get a line and column either where they are made or afterwards through place. A
 * ContentReader rewrites a buffered Content tree as compact text and reads it in buffered mode,
 * where errors carry no position and containers must be read whole. FlatStructAccess hands out the
 * members of a flattened map that name a record's fields.
 */
#include "core/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/json_codec.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace lunor::json {

// ---------------------------------------------------------------------------
// Errors

std::string Error::display() const {
  // Errors built by the factories below carry no position until Reader::place adds one; those
  // print the message alone.
  if (!has_position()) return message_;
  return text::format("{} at line {} column {}", message_, line_, column_);
}

Error Error::missing_field(std::string_view field) { return Error(text::format("missing field `{}`", field)); }

Error Error::duplicate_field(std::string_view field) { return Error(text::format("duplicate field `{}`", field)); }

Error Error::invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error(text::format("invalid type: {}, expected {}", unexpected, expected));
}

Error Error::invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error(text::format("invalid value: {}, expected {}", unexpected, expected));
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
  return Error(text::format("invalid length {}, expected {}", length, expected));
}

// The expected names are listed as `a` for one, `a` or `b` for two, and "one of `a`, `b`, `c`" for
// three or more. An empty list has its own wording.
Error Error::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error(text::format("unknown variant `{}`, there are no variants", variant));
  std::string list;
  if (expected.size() == 1) {
    list = text::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = text::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) list += ", ";
      list += text::format("`{}`", expected[i]);
    }
  }
  return Error(text::format("unknown variant `{}`, expected {}", variant, list));
}

// ---------------------------------------------------------------------------
// Descriptions and number acceptance

namespace detail {

std::string describe_float(double v) {
  // The JSON layout without the exponent's plus sign: 1.5, 5.0, 1e16, 1e-7.
  std::string s = text::json(v);
  const auto e = s.find("e+");
  // Only the first "e+" is touched, so for example "1e+16" becomes "1e16"; negative exponents are
  // left as they are.
  if (e != std::string::npos) s.erase(e + 1, 1);
  return text::format("floating point `{}`", s);
}

std::string describe_string(std::string_view s) {
  // Quoted, with quote, backslash and control characters escaped.
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    char buf[16];
    if (c < 0x20 || c == 0x7f) {
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += "}";
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 control characters, U+0080 to U+009F.
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(static_cast<unsigned char>(s[i + 1])), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += "}";
      ++i;
    } else {
      // All other bytes, including the rest of any UTF-8 sequence, are copied unchanged.
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

// `u`, `i` and `f` hold the number in the form that `kind` names; only that one is read. An
// integer above `max` is an invalid value, for example 300 for u8 (max 255). Any negative integer
// is also an invalid value. Any float is an invalid type, even 5.0.
Parsed<std::uint64_t> accept_unsigned(Kind kind, std::uint64_t u, std::int64_t i, double f, std::uint64_t max,
                                      std::string_view type_name) {
  switch (kind) {
    case Kind::U64:
      if (u <= max) return u;
      return Error::invalid_value(text::format("integer `{}`", u), type_name);
    case Kind::I64:
      return Error::invalid_value(text::format("integer `{}`", i), type_name);
    default:
      return Error::invalid_type(describe_float(f), type_name);
  }
}

// Negative integers were already range-checked by parse_number. Positive ones above INT64_MAX,
// such as 9223372036854775808, are refused here. Floats are an invalid type.
Parsed<std::int64_t> accept_i64(Kind kind, std::uint64_t u, std::int64_t i, double f) {
  switch (kind) {
    case Kind::U64:
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return Error::invalid_value(text::format("integer `{}`", u), "i64");
    case Kind::I64:
      return i;
    default:
      return Error::invalid_type(describe_float(f), "i64");
  }
}

// Every kind is accepted, so this cannot fail; integers above 2^53 may not convert exactly.
double accept_f64(Kind kind, std::uint64_t u, std::int64_t i, double f) {
  switch (kind) {
    case Kind::U64:
      return static_cast<double>(u);
    case Kind::I64:
      return static_cast<double>(i);
    default:
      return f;
  }
}

// For example, ("struct P", 1) gives "struct P with 1 element" and ("struct P", 3) gives "struct P
// with 3 elements".
std::string with_elements(std::string_view expecting, std::size_t n) {
  return text::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

// A linear search returns the index of the first equal name. No match gives an unknown-variant
// error listing all names.
Parsed<std::size_t> match_variant(std::string_view name, std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  return Error::unknown_variant(name, variants);
}

}  // namespace detail

// Builds the tree recursively. Repeated keys in the buffered members collapse through
// insert_or_assign, so the last one wins.
Value Content::to_value() const {
  switch (kind()) {
    case Kind::Null:
      return Value::null();
    case Kind::Bool:
      return Value::boolean(std::get<bool>(v));
    case Kind::U64:
      return Value::u64(std::get<std::uint64_t>(v));
    case Kind::I64:
      return Value::i64(std::get<std::int64_t>(v));
    case Kind::F64:
      return Value::f64(std::get<double>(v));
    case Kind::String:
      return Value::string(std::get<std::string>(v));
    case Kind::Array: {
      Value::Array a;
      for (const auto& e : std::get<Array>(v)) a.push_back(e.to_value());
      return Value::array(std::move(a));
    }
    case Kind::Object: {
      Value::Object o;
      for (const auto& [k, e] : std::get<Members>(v)) o.insert_or_assign(k, e.to_value());
      return Value::object(std::move(o));
    }
  }
  // Reached only if kind() answers a value outside the enum.
  invariant_failure("unknown json content kind");
}

// Gives the "unexpected" part of invalid-type messages. Scalars are shown with their value, while
// containers are named only by their kind.
std::string Content::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return std::get<bool>(v) ? "boolean `true`" : "boolean `false`";
    case Kind::U64:
      return text::format("integer `{}`", std::get<std::uint64_t>(v));
    case Kind::I64:
      return text::format("integer `{}`", std::get<std::int64_t>(v));
    case Kind::F64:
      return detail::describe_float(std::get<double>(v));
    case Kind::String:
      return detail::describe_string(std::get<std::string>(v));
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  invariant_failure("unknown json content kind");
}

// ---------------------------------------------------------------------------
// Reader: positions and primitives

namespace {
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The character a one-letter escape stands for, or -1 when `e` is not one.
int simple_escape(int e) {
  static constexpr std::pair<char, char> kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                       {'f', '\f'}, {'n', '\n'},   {'r', '\r'}, {'t', '\t'}};
  for (const auto& [letter, ch] : kEscapes) {
    if (e == letter) return ch;
  }
  return -1;
}

// The three keywords: first character, the characters after it, and how
// "invalid type" messages describe them.
struct Literal {
  int first;
  std::string_view rest;
  std::string_view described;
};
constexpr Literal kLiterals[] = {{'n', "ull", "null"}, {'t', "rue", "boolean `true`"}, {'f', "alse", "boolean `false`"}};

// Null when `c` starts none of the keywords; this also covers the negative end-of-text value.
const Literal* literal_starting(int c) {
  for (const Literal& l : kLiterals) {
    if (l.first == c) return &l;
  }
  return nullptr;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as one to four UTF-8 bytes. For example, U+00E9 gives c3 a9. Callers pass
// at most 0x10FFFF, the largest value a surrogate pair combines to.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Refuses stray continuation bytes and the overlong leads c0, c1 and f5 and above. It also refuses
// truncated sequences, overlong 3- and 4-byte forms, surrogates and code points beyond 0x10FFFF.
// For example, e0 80 80 decodes to 0, which is below 0x800, so it is refused.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += len;
  }
  return true;
}
}  // namespace

// Only the field matching `kind` is meaningful; the others keep their zero values.
struct Reader::Number {
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Skips only the four JSON white-space characters and answers the next byte without eating it. The
// answer is negative at the end of the text.
int Reader::skip_ws() noexcept {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++i_;
  }
  return peek();
}

Error Reader::error_at(std::size_t index, std::string message) const {
  // A buffered reader reads rewritten text, so a line and column there would not point into the
  // caller's input; its errors stay unplaced.
  if (buffered_) return Error(std::move(message));
  // The line and column of the byte just before `index`: lines counted by
  // line feeds, columns in bytes from the start of the line.
  std::size_t line = 1;
  std::size_t line_start = 0;
  // Rescans from the start of the text. This costs time linear in `index`, paid only when an error
  // is built.
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return Error(std::move(message), line, index - line_start);
}

Error Reader::peek_error(std::string message) const {
  return error_at(std::min(s_.size(), i_ + 1), std::move(message));
}

Error Reader::place(Error e) const {
  if (e.has_position()) return e;
  // Only the current line and column of this error are used; its empty message is dropped.
  Error p = error(std::string());
  return Error(e.message(), p.line(), p.column());
}

ParseStatus Reader::enter() {
  // Refuses before touching depth_, so a failed enter leaves the depth unchanged. Each successful
  // enter is paired with a leave in parse_any.
  if (depth_ + 1 > kMaxNestingDepth) return peek_error("recursion limit exceeded");
  ++depth_;
  return {};
}

// Checks the letters after a keyword's first one. For example, "nul" at the end gives the EOF
// error, while "nulx" gives "expected ident".
ParseStatus Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) return error(kEofValue);
    if (c != static_cast<unsigned char>(expected)) return error("expected ident");
  }
  return {};
}

Parsed<Reader::Number> Reader::parse_number(bool positive) {
  // i_ is on the first digit; a minus sign, if any, was just eaten.
  const std::size_t start = positive ? i_ : i_ - 1;
  int c = next();
  if (c < 0) return error(kEofValue);
  std::uint64_t significand = 0;
  bool too_long = false;     // more integer digits than 64 bits hold
  bool nonzero = false;      // some digit is not zero
  bool is_float = false;     // fraction or exponent present
  std::int64_t int_digits = 0;       // integer digits after leading zeros
  std::int64_t leading_frac_zeros = 0;  // fraction zeros before the first non-zero digit
  if (c == '0') {
    // A leading zero may not be followed by another digit: "01" is refused, while "0", "0.5" and
    // "0e3" pass. A lone zero leaves int_digits at 0.
    if (is_digit(peek())) return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    nonzero = true;
    int_digits = 1;
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      // The overflow test comes before the multiply. Once the integer part overflows, for example
      // at 18446744073709551616 (2^64), the significand stops growing but digits are still counted
      // for the range decision. The number is then read as a float.
      if (!too_long && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) too_long = true;
      if (!too_long) significand = significand * 10 + d;
      ++int_digits;
      eat();
    }
  } else {
    return error(kInvalidNumber);
  }

  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      if (peek() != '0') {
        nonzero = true;
      } else if (!nonzero) {
        ++leading_frac_zeros;
      }
      any = true;
      eat();
    }
    if (!any) {
      // A point with no digit after it, as in "1.", is refused; at the end of the text it is
      // reported as EOF.
      if (peek() >= 0) return peek_error(kInvalidNumber);
      return peek_error(kEofValue);
    }
    is_float = true;
  }

  std::int64_t exponent = 0;
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exp = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      positive_exp = false;
      eat();
    }
    c = next();
    if (c < 0) return error(kEofValue);
    if (!is_digit(c)) return error(kInvalidNumber);
    std::int32_t exp = c - '0';
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    while (is_digit(peek())) {
      eat();
      const std::int32_t d = s_[i_ - 1] - '0';
      // For example, "1e99999999999" is out of range. "0e99999999999" and "1e-99999999999" become
      // a zero with the number's sign, after the rest of the exponent digits are eaten.
      if (exp > kMax / 10 || (exp == kMax / 10 && d > kMax % 10)) {
        // An exponent beyond 32 bits: out of range when it would make a
        // non-zero value huge, zero otherwise.
        if (nonzero && positive_exp) return error("number out of range");
        while (is_digit(peek())) eat();
        Number z;
        z.kind = Kind::F64;
        z.f = positive ? 0.0 : -0.0;
        return z;
      }
      exp = exp * 10 + d;
    }
    exponent = positive_exp ? exp : -static_cast<std::int64_t>(exp);
    is_float = true;
  }

  Number n;
  // Integers without a fraction or exponent that fit in 64 bits are returned exactly, with no
  // float parsing.
  if (!is_float && !too_long) {
    if (positive) {
      n.kind = Kind::U64;
      n.u = significand;
      return n;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // The magnitude 2^63 maps straight to INT64_MIN, because negating it as an int64 would
    // overflow.
    if (significand != 0 && significand <= kMinMagnitude) {
      n.kind = Kind::I64;
      n.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(significand);
      return n;
    }
    // -0 and integers below the signed range read as floats.
  }
  n.kind = Kind::F64;
  double v = 0.0;
  const char* first = s_.data() + start;
  const char* last = s_.data() + i_;
  // The grammar checked above is the JSON number grammar, so from_chars should take the whole
  // slice, for example "-1.5e3".
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal exponent of the first significant digit decides between
    // overflow and underflow.
    const std::int64_t e10 = (int_digits > 0 ? int_digits - 1 : -leading_frac_zeros - 1) + exponent;
    if (e10 > 0) return error("number out of range");
    v = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    invariant_failure("number text not accepted by from_chars");
  }
  n.f = v;
  return n;
}

ParseStatus Reader::skip_number() {
  // Syntax only, as for skipped values: no range checks.
  const int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
  if (c == '0') {
    if (is_digit(peek())) return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return error(kInvalidNumber);
  }
  bool exponent = false;
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      eat();
      any = true;
    }
    if (!any) return peek_error(kInvalidNumber);
    exponent = peek() == 'e' || peek() == 'E';
  } else {
    exponent = peek() == 'e' || peek() == 'E';
  }
  if (exponent) {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    // As above, the end of the text reads as 0, which is not a digit.
    const int d = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
    if (!is_digit(d)) return error(kInvalidNumber);
    while (is_digit(peek())) eat();
  }
  return {};
}

ParseStatus Reader::parse_string_body(std::string& out) {
  // The opening quote has been eaten.
  auto decode_hex = [this](std::uint32_t& value) -> ParseStatus {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error(kEofString);
    }
    value = 0;
    bool ok = true;
    // All four bytes are consumed even when one is bad, so the invalid-escape error lands after
    // the whole escape.
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]));
      if (h < 0) ok = false;
      value = (value << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return error(kInvalidEscape);
    return {};
  };
  // Runs of plain bytes are appended as one slice from `seg` to i_, rather than byte by byte.
  std::size_t seg = i_;
  while (true) {
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return error(kEofString);
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      out.append(s_.substr(seg, i_ - seg));
      ++i_;
      // UTF-8 is checked once, over the whole decoded text. Decoded escapes are always well
      // formed, so only raw input bytes can fail here.
      if (!valid_utf8(out)) return error("invalid unicode code point");
      return {};
    }
    if (c == '\\') {
      out.append(s_.substr(seg, i_ - seg));
      ++i_;
      const int e = next();
      if (e < 0) return error(kEofString);
      if (const int unescaped = simple_escape(e); unescaped >= 0) {
        out.push_back(static_cast<char>(unescaped));
        seg = i_;
        continue;
      }
      switch (e) {
        case 'u': {
          std::uint32_t n = 0;
          LUNOR_TRY(decode_hex(n));
          // A trailing surrogate with no leading one before it is refused, with the message as
          // written.
          if (n >= 0xdc00 && n <= 0xdfff) return error("lone leading surrogate in hex escape");
          if (n >= 0xd800 && n <= 0xdbff) {
            // A leading surrogate must be followed by an escaped trailing one.
            if (peek() < 0) return error(kEofString);
            if (peek() != '\\') {
              // The offending byte is eaten first so that the error's column falls after it.
              eat();
              return error("unexpected end of hex escape");
            }
            eat();
            if (peek() < 0) return error(kEofString);
            if (peek() != 'u') {
              eat();
              return error("unexpected end of hex escape");
            }
            eat();
            std::uint32_t n2 = 0;
            LUNOR_TRY(decode_hex(n2));
            if (n2 < 0xdc00 || n2 > 0xdfff) return error("lone leading surrogate in hex escape");
            n = (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
          }
          push_utf8(out, n);
          break;
        }
        default:
          return error(kInvalidEscape);
      }
      seg = i_;
      continue;
    }
    // A raw byte below 0x20 inside a string is refused; eating it puts the column after it.
    ++i_;
    return error(kControlInString);
  }
}

// Checks the same string syntax as parse_string_body without building text. Surrogate pairing and
// UTF-8 are not checked here.
ParseStatus Reader::skip_string_body() {
  while (true) {
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return error(kEofString);
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c != '\\') return error(kControlInString);
    ++i_;
    const int e = next();
    if (e < 0) return error(kEofString);
    if (simple_escape(e) >= 0) continue;
    switch (e) {
      case 'u': {
        if (s_.size() - i_ < 4) {
          i_ = s_.size();
          return error(kEofString);
        }
        bool ok = true;
        for (std::size_t k = 0; k < 4; ++k) {
          if (hex_value(static_cast<unsigned char>(s_[i_ + k])) < 0) ok = false;
        }
        i_ += 4;
        if (!ok) return error(kInvalidEscape);
        break;
      }
      default:
        return error(kInvalidEscape);
    }
  }
}

// Eats only on a match, so on failure the caller can still peek at the byte that did not match.
bool Reader::eat_next(int expected) noexcept {
  if (skip_ws() != expected) return false;
  eat();
  return true;
}

ParseStatus Reader::parse_object_colon() {
  if (eat_next(':')) return {};
  if (peek() >= 0) return peek_error("expected `:`");
  return peek_error(kEofObject);
}

ParseStatus Reader::end_seq() {
  if (eat_next(']')) return {};
  const int c = peek();
  if (c == ',') {
    eat();
    // A comma followed by ']' is a trailing comma. A comma followed by anything else means the
    // visitor stopped while elements remained, so the error is trailing characters.
    if (skip_ws() == ']') return peek_error("trailing comma");
    return peek_error("trailing characters");
  }
  if (c >= 0) return peek_error("trailing characters");
  return peek_error(kEofList);
}

ParseStatus Reader::end_map() {
  if (eat_next('}')) return {};
  const int c = peek();
  // A comma here means the visitor stopped before the map's members ran out.
  if (c == ',') return peek_error("trailing comma");
  if (c >= 0) return peek_error("trailing characters");
  return peek_error(kEofObject);
}

ParseStatus Reader::end_visited(const SeqAccess& seq) {
  if (!buffered_) return end_seq();
  // An unbuffered sequence must already be at its ']'. A buffered one has its leftover elements
  // skipped and counted. For example, a visitor that read 2 of [1,2,3] gets "invalid length 3,
  // expected 2 elements in sequence".
  const std::size_t consumed = seq.consumed();
  // A buffered sequence must be read whole: count what the visitor left.
  std::size_t length = consumed;
  while (skip_ws() != ']') {
    // When no element was consumed, the first skipped element has no comma before it. Otherwise i_
    // sits on the comma that follows the last element read.
    if (length > 0) eat();  // the comma before the element
    LUNOR_TRY(skip_value());
    ++length;
  }
  eat();
  if (length == consumed) return {};
  return Error::invalid_length(
      length, std::to_string(consumed) + (consumed == 1 ? " element in sequence" : " elements in sequence"));
}

ParseStatus Reader::end_visited(MapAccess& map) {
  // Only buffered maps drain their leftover members; an unbuffered map must already be at its '}'.
  if (buffered_) {
    std::string key;
    while (true) {
      LUNOR_ASSIGN(bool more, map.next_key(key));
      if (!more) break;
      LUNOR_TRY(map.skip_value());
    }
  }
  return end_map();
}

ParseStatus Reader::check_buffered_enum() {
  const int c = skip_ws();
  if (c == '"') return {};
  // The string form of an enum needs no check. For the map form, the members are skipped and
  // counted, and i_ is rewound to the '{' so that the normal read starts from scratch.
  if (c != '{') return peek_invalid_type("string or map");
  // Count the members without moving: the enum is then read as usual.
  const std::size_t start = i_;
  eat();
  MapAccess map(*this);
  std::size_t members = 0;
  std::string key;
  while (true) {
    LUNOR_ASSIGN(bool more, map.next_key(key));
    if (!more) break;
    LUNOR_TRY(map.skip_value());
    ++members;
  }
  i_ = start;
  // Both {} and maps with two or more keys are refused.
  if (members != 1) return Error::invalid_value("map", "map with a single key");
  return {};
}

// Errors found while reading the offending value itself take precedence over the type error.
Error Reader::peek_invalid_type(std::string_view expected) {
  // Reads the offending scalar to describe it; containers are described
  // without being read.
  std::string unexpected;
  const int c = peek();
  if (const Literal* lit = literal_starting(c)) {
    eat();
    auto st = parse_ident(lit->rest);
    if (!st.ok()) return std::move(st).error();
    // Literal and container descriptions are fixed strings; only strings and numbers are described
    // from their parsed value.
    return place(Error::invalid_type(lit->described, expected));
  }
  switch (c) {
    case '"': {
      eat();
      std::string s;
      auto st = parse_string_body(s);
      if (!st.ok()) return std::move(st).error();
      unexpected = detail::describe_string(s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return peek_error("expected value");
      const bool positive = c != '-';
      if (!positive) eat();
      auto num = parse_number(positive);
      if (!num.ok()) return std::move(num).error();
      const Number& n = *num;
      if (n.kind == Kind::U64) {
        unexpected = text::format("integer `{}`", n.u);
      } else if (n.kind == Kind::I64) {
        unexpected = text::format("integer `{}`", n.i);
      } else {
        unexpected = detail::describe_float(n.f);
      }
    }
  }
  return place(Error::invalid_type(unexpected, expected));
}

// ---------------------------------------------------------------------------
// Reader: values

Parsed<bool> Reader::read_bool() {
  const int c = skip_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c == 't') {
    eat();
    LUNOR_TRY(parse_ident("rue"));
    return true;
  }
  if (c == 'f') {
    eat();
    LUNOR_TRY(parse_ident("alse"));
    return false;
  }
  return peek_invalid_type("a boolean");
}

Parsed<std::string> Reader::read_string() {
  const int c = skip_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '"') return peek_invalid_type("a string");
  eat();
  std::string out;
  LUNOR_TRY(parse_string_body(out));
  return out;
}

template <class U>
Parsed<U> Reader::read_unsigned(std::string_view type_name) {
  const int c = skip_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '-' && !is_digit(c)) return peek_invalid_type(type_name);
  const bool positive = c != '-';
  if (!positive) eat();
  LUNOR_ASSIGN(Number n, parse_number(positive));
  // The range check runs in a detail helper that knows no position, so place adds the current one.
  auto v = detail::accept_unsigned(n.kind, n.u, n.i, n.f, std::numeric_limits<U>::max(), type_name);
  if (!v.ok()) return place(std::move(v).error());
  return static_cast<U>(*v);
}

// These four widths are the unsigned types that Codec's scalars read.
template Parsed<std::uint64_t> Reader::read_unsigned<std::uint64_t>(std::string_view);
template Parsed<std::uint32_t> Reader::read_unsigned<std::uint32_t>(std::string_view);
template Parsed<std::uint16_t> Reader::read_unsigned<std::uint16_t>(std::string_view);
template Parsed<std::uint8_t> Reader::read_unsigned<std::uint8_t>(std::string_view);

Parsed<std::int64_t> Reader::read_i64() {
  const int c = skip_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '-' && !is_digit(c)) return peek_invalid_type("i64");
  const bool positive = c != '-';
  if (!positive) eat();
  LUNOR_ASSIGN(Number n, parse_number(positive));
  return place(detail::accept_i64(n.kind, n.u, n.i, n.f));
}

Parsed<double> Reader::read_f64() {
  const int c = skip_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '-' && !is_digit(c)) return peek_invalid_type("f64");
  const bool positive = c != '-';
  if (!positive) eat();
  LUNOR_ASSIGN(Number n, parse_number(positive));
  // accept_f64 cannot fail, so there is no error to place.
  return detail::accept_f64(n.kind, n.u, n.i, n.f);
}

Parsed<bool> Reader::read_null() {
  // Nothing is consumed when the next byte is not 'n', so the optional codec can read the value
  // itself. Anything starting with 'n' must be null.
  if (skip_ws() != 'n') return false;
  eat();
  LUNOR_TRY(parse_ident("ull"));
  return true;
}

ParseStatus Reader::read_unit() {
  const int c = skip_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != 'n') return peek_invalid_type("unit");
  eat();
  return parse_ident("ull");
}

namespace {
// How parse_any builds each kind of tree.
struct ValueBuilder {
  using Out = Value;
  using Seq = Value::Array;
  using Map = Value::Object;
  static Out null() { return Value::null(); }
  static Out boolean(bool b) { return Value::boolean(b); }
  static Out u64(std::uint64_t v) { return Value::u64(v); }
  static Out i64(std::int64_t v) { return Value::i64(v); }
  static Out f64(double v) { return Value::f64(v); }
  static Out string(std::string s) { return Value::string(std::move(s)); }
  static Out seq(Seq a) { return Value::array(std::move(a)); }
  static Out map(Map m) { return Value::object(std::move(m)); }
  // serde_json's Value: the last of repeated keys wins.
  static void insert(Map& m, std::string k, Out v) { m.insert_or_assign(std::move(k), std::move(v)); }
};
// Members are appended in order and repeated keys are kept. The in_place_index numbers pick Rep's
// alternatives by position, so they must follow its declared order.
struct ContentBuilder {
  using Out = Content;
  using Seq = Content::Array;
  using Map = Content::Members;
  static Out null() { return Content{}; }
  static Out boolean(bool b) { return Content{Content::Rep(std::in_place_index<1>, b)}; }
  static Out u64(std::uint64_t v) { return Content{Content::Rep(std::in_place_index<2>, v)}; }
  static Out i64(std::int64_t v) { return Content{Content::Rep(std::in_place_index<3>, v)}; }
  static Out f64(double v) { return Content{Content::Rep(std::in_place_index<4>, v)}; }
  static Out string(std::string s) { return Content{Content::Rep(std::in_place_index<5>, std::move(s))}; }
  static Out seq(Seq a) { return Content{Content::Rep(std::in_place_index<6>, std::move(a))}; }
  static Out map(Map m) { return Content{Content::Rep(std::in_place_index<7>, std::move(m))}; }
  static void insert(Map& m, std::string k, Out v) { m.emplace_back(std::move(k), std::move(v)); }
};
// Maps a result type (Value or Content) to the builder that parse_any uses for it.
template <class Out>
struct BuilderFor;
template <>
struct BuilderFor<Value> {
  using type = ValueBuilder;
};
template <>
struct BuilderFor<Content> {
  using type = ContentBuilder;
};
}  // namespace

template <class Out>
Parsed<Out> Reader::parse_any() {
  using B = typename BuilderFor<Out>::type;
  const int c = skip_ws();
  if (const Literal* lit = literal_starting(c)) {
    eat();
    LUNOR_TRY(parse_ident(lit->rest));
    // The keyword was matched by its first letter: 'n' builds null, and otherwise the boolean is
    // true only for 't'.
    return c == 'n' ? B::null() : B::boolean(c == 't');
  }
  switch (c) {
    case -1:
      return peek_error(kEofValue);
    case '"': {
      eat();
      std::string s;
      LUNOR_TRY(parse_string_body(s));
      return B::string(std::move(s));
    }
    case '[': {
      // Depth is raised before the bracket is eaten, so the recursion-limit error points at the
      // bracket.
      LUNOR_TRY(enter());
      eat();
      typename B::Seq items;
      SeqAccess seq(*this);
      while (true) {
        LUNOR_ASSIGN(bool more, seq.has_next());
        if (!more) break;
        LUNOR_ASSIGN(Out item, parse_any<Out>());
        items.push_back(std::move(item));
      }
      leave();
      LUNOR_TRY(end_seq());
      return B::seq(std::move(items));
    }
    case '{': {
      LUNOR_TRY(enter());
      eat();
      typename B::Map members;
      MapAccess map(*this);
      std::string key;
      while (true) {
        LUNOR_ASSIGN(bool more, map.next_key(key));
        if (!more) break;
        LUNOR_TRY(parse_object_colon());
        LUNOR_ASSIGN(Out item, parse_any<Out>());
        B::insert(members, std::move(key), std::move(item));
        key.clear();
      }
      leave();
      LUNOR_TRY(end_map());
      return B::map(std::move(members));
    }
    default:
      break;
  }
  // Numbers start with a minus sign or a digit; any other byte is not a value.
  if (c != '-' && !is_digit(c)) return peek_error("expected value");
  const bool positive = c != '-';
  if (!positive) eat();
  LUNOR_ASSIGN(Number n, parse_number(positive));
  // The number's kind picks the builder, so integers keep exact 64-bit values and only the rest
  // become floats.
  switch (n.kind) {
    case Kind::U64:
      return B::u64(n.u);
    case Kind::I64:
      return B::i64(n.i);
    default:
      return B::f64(n.f);
  }
}

Parsed<Value> Reader::read_value() { return parse_any<Value>(); }

Parsed<Content> Reader::read_content() { return parse_any<Content>(); }

ParseStatus Reader::skip_value() {
  // Iterative, like serde_json's ignore_value, so that its errors and
  // positions match; `frames` holds the open containers, innermost last.
  std::vector<char> frames;
  while (true) {
    const int c = skip_ws();
    bool opened = false;
    if (const Literal* lit = literal_starting(c)) {
      eat();
      LUNOR_TRY(parse_ident(lit->rest));
    } else {
      switch (c) {
        case -1:
          return peek_error(kEofValue);
        case '-':
          eat();
          LUNOR_TRY(skip_number());
          break;
        case '"':
          eat();
          LUNOR_TRY(skip_string_body());
          break;
        case '[':
        case '{':
          // The limit counts the reader's current depth plus the containers opened here. A value
          // skipped inside a nested read therefore cannot go deeper than a parsed one.
          if (depth_ + frames.size() + 1 > kMaxNestingDepth) return peek_error("recursion limit exceeded");
          frames.push_back(static_cast<char>(c));
          eat();
          opened = true;
          break;
        default:
          if (!is_digit(c)) return peek_error("expected value");
          LUNOR_TRY(skip_number());
      }
    }
    if (frames.empty()) return {};
    // Right after an opener, a comma is not accepted. For example, "[,1]" breaks out of the loop
    // and then fails as "expected value" at the comma.
    bool accept_comma = !opened;
    char frame = frames.back();
    while (true) {
      const int d = skip_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      // A closer ends its own container. The loop then looks for the separator after that
      // container in its parent, where a comma is allowed.
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        if (frames.empty()) return {};
        frame = frames.back();
        accept_comma = true;
        continue;
      }
      if (d >= 0) {
        if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        // Just after an opener, any other byte starts the first element, so the outer loop reads
        // it.
        break;
      }
      return peek_error(frame == '[' ? kEofList : kEofObject);
    }
    // Inside an object, each member after a separator or an opener needs a string key and a colon
    // before its value.
    if (frame == '{') {
      const int k = skip_ws();
      if (k == '"') {
        eat();
      } else if (k >= 0) {
        return peek_error("key must be a string");
      } else {
        return peek_error(kEofObject);
      }
      LUNOR_TRY(skip_string_body());
      const int colon = skip_ws();
      if (colon == ':') {
        eat();
      } else if (colon >= 0) {
        return peek_error("expected `:`");
      } else {
        return peek_error(kEofObject);
      }
    }
  }
}

// Returns the exact text of the next value, without the white space before it, as a view into the
// input text.
Parsed<std::string_view> Reader::read_raw() {
  skip_ws();
  const std::size_t start = i_;
  LUNOR_TRY(skip_value());
  return s_.substr(start, i_ - start);
}

ParseStatus Reader::finish() {
  // Only white space may follow the value.
  if (skip_ws() >= 0) return peek_error("trailing characters");
  return {};
}

Parsed<std::size_t> Reader::read_variant_name(std::span<const std::string_view> variants) {
  const int c = skip_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '"') return peek_invalid_type("variant identifier");
  eat();
  std::string name;
  LUNOR_TRY(parse_string_body(name));
  // The string is unescaped before matching, so a variant name written with escapes still matches.
  return place(detail::match_variant(name, variants));
}

Parsed<bool> Reader::SeqAccess::has_next() {
  const int c = r_.skip_ws();
  // consumed_ counts the elements handed out; end_visited uses it to report lengths.
  if (c < 0) return r_.peek_error(kEofList);
  if (c == ']') return false;
  if (first_) {
    first_ = false;
    ++consumed_;
    return true;
  }
  // Every element after the first needs a comma. For example, "[1 2]" gives "expected `,` or `]`".
  if (c == ',') {
    r_.eat();
    const int d = r_.skip_ws();
    // A comma followed by ']' is a trailing comma.
    if (d == ']') return r_.peek_error("trailing comma");
    if (d >= 0) {
      ++consumed_;
      return true;
    }
    return r_.peek_error(kEofValue);
  }
  return r_.peek_error("expected `,` or `]`");
}

Parsed<bool> Reader::MapAccess::next_key(std::string& key) {
  int c = r_.skip_ws();
  if (c == '}') return false;
  // A comma is accepted only between members. A leading comma, as in "{,"a":1}", falls through to
  // "key must be a string".
  if (c == ',' && !first_) {
    r_.eat();
    c = r_.skip_ws();
  } else if (c >= 0) {
    if (!first_) return r_.peek_error("expected `,` or `}`");
    first_ = false;
  } else {
    return r_.peek_error(kEofObject);
  }
  if (c == '"') {
    r_.eat();
    // The key is cleared before decoding because parse_string_body appends to its output.
    key.clear();
    LUNOR_TRY(r_.parse_string_body(key));
    return true;
  }
  // This is reached after a comma, so "{"a":1,}" gives "trailing comma".
  if (c == '}') return r_.peek_error("trailing comma");
  if (c >= 0) return r_.peek_error("key must be a string");
  return r_.peek_error(kEofValue);
}

ParseStatus Reader::MapAccess::skip_value() {
  // The colon belongs to the skipped value, so a missing ':' is reported here.
  LUNOR_TRY(r_.parse_object_colon());
  return r_.skip_value();
}

ParseStatus Reader::VariantAccess::unit() {
  // The string form of a variant has no payload; the map form's payload must be null.
  if (bare_) return {};
  return r_.read_unit();
}

// ---------------------------------------------------------------------------
// ContentReader

namespace {
// The compact text of a buffered value, members in their order, repeated
// keys kept.
void write_content(Writer& w, const Content& c) {
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<V, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          w.u64(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          w.i64(v);
        } else if constexpr (std::is_same_v<V, double>) {
          w.f64(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          w.string(v);
        } else if constexpr (std::is_same_v<V, Content::Array>) {
          w.begin_array();
          for (const Content& e : v) write_content(w, e);
          w.end_array();
        } else {
          w.begin_object();
          for (const ContentMember& m : v) {
            w.key(m.first);
            write_content(w, m.second);
          }
          w.end_object();
        }
      },
      c.v);
}

std::string content_text(const Content& c) {
  Writer w;
  write_content(w, c);
  return w.take();
}
}  // namespace

// The buffered flag (true) makes errors unplaced and makes end_visited read leftover elements and
// members.
ContentReader::ContentReader(const Content& c) : text_(content_text(c)), reader_(text_, true) {}

// ---------------------------------------------------------------------------
// Flattening

Parsed<bool> FlatStructAccess::next_key(std::string& key) {
  // Members are scanned once, in order. Slots already taken and names that are not this record's
  // fields are passed over. The chosen member is moved out and its slot reset, so
  // remaining_members later sees only unclaimed members. current_ is rebuilt from the member's
  // content for the value read that follows.
  while (next_ < members_.size()) {
    auto& slot = members_[next_++];
    if (!slot) continue;
    bool named = false;
    for (auto n : names_) {
      if (n == slot->first) {
        named = true;
        break;
      }
    }
    if (!named) continue;
    key = std::move(slot->first);
    current_.reset();
    current_.emplace(slot->second);
    slot.reset();
    return true;
  }
  return false;
}

// Collects the members no record claimed; for a repeated key, the last one wins.
Value::Object remaining_members(FlatMembers&& members) {
  Value::Object out;
  for (auto& slot : members) {
    if (slot) out.insert_or_assign(std::move(slot->first), slot->second.to_value());
  }
  return out;
}

// The whole text must be one value surrounded only by white space.
Parsed<Value> parse_value(std::string_view text) { return read_text<Value>(text); }

}  // namespace lunor::json
