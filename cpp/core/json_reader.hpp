// The JSON pull reader: reads text while tracking line and column; a value it
// buffered (for members it cannot place yet) is read back through it too.
//
// General JSON libraries lose the information the engine's messages need
// (where reading stopped, whether a number was written as an integer, repeated
// keys), so the reader is our own. Its messages and the positions it reports
// follow the conventions of serde_json: "missing field `x` at line 1 column 9".
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json_value.hpp"

namespace lunor::json {

// Containers may nest this deep; one level more is refused with
// "recursion limit exceeded" instead of exhausting the stack.
inline constexpr std::size_t kMaxNestingDepth = 128;

// ---------------------------------------------------------------------------
// Errors

// A reader error: its message and, once known, the line and column (both from
// 1; the column counts bytes) where reading stopped. Errors raised by typed
// readers start without a position; the text reader fills it in with the
// place it has reached when the error passes through it.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ != 0; }

  // "{message} at line {line} column {column}", or the bare message while the
  // error has no position.
  std::string display() const;
  // InvalidInput carrying display().
  LunorError to_lunor_error() const { return LunorError::invalid_input(display()); }

  static Error missing_field(std::string_view field);
  static Error duplicate_field(std::string_view field);
  // `unexpected` is a description such as "null", "integer `5`", "sequence".
  static Error invalid_type(std::string_view unexpected, std::string_view expected);
  static Error invalid_value(std::string_view unexpected, std::string_view expected);
  static Error invalid_length(std::size_t length, std::string_view expected);
  static Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// A value or a reader error.
template <class T>
class [[nodiscard]] Parsed {
 public:
  Parsed(const T& v) : v_(std::in_place_index<0>, v) {}             // NOLINT: implicit by design
  Parsed(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}       // NOLINT
  Parsed(Error e) : v_(std::in_place_index<1>, std::move(e)) {}     // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or a reader error. Works with LUNOR_TRY, as Parsed works with
// LUNOR_ASSIGN, inside functions that return a Parsed or a ParseStatus.
class [[nodiscard]] ParseStatus {
 public:
  ParseStatus() = default;
  ParseStatus(Error e) : err_(std::move(e)) {}  // NOLINT: implicit by design
  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

// A value exactly as read: object members in the order of the text, repeated
// keys kept. Readers buffer a member's value this way when they cannot decide
// yet which field it belongs to.
struct ContentMember;
struct Content {
  using Array = std::vector<Content>;
  // A named pair rather than std::pair: clang, checking std::pair's default
  // constructor, needs Content's destructor while the pair is still incomplete.
  using Members = std::vector<ContentMember>;
  using Rep = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Members>;
  Rep v;

  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
  // The generic value: members sorted by key, the last of repeated keys wins.
  Value to_value() const;
  // The reader's description in "invalid type" messages: null, boolean `true`,
  // integer `5`, floating point `1.5`, string "x", sequence, map.
  std::string describe() const;
};

struct ContentMember {
  std::string first;
  Content second;
};

// ---------------------------------------------------------------------------
// Reading text

class Reader;
class ContentReader;

// The text reader. Every read_* call reads one JSON value, skipping the white
// space (space, tab, line feed, carriage return) before it.
//
// A reader made by ContentReader reads a buffered value under the rules for
// buffered values: its errors carry no position (the text reader that
// buffered the value places them), a positional record with elements left
// over is a length error, and a tagged enum must be a name or an object with
// exactly one member.
class Reader {
 public:
  class SeqAccess;
  class MapAccess;
  class VariantAccess;

  explicit Reader(std::string_view text) noexcept : s_(text) {}

  Parsed<bool> read_bool();
  Parsed<std::string> read_string();
  Parsed<std::uint64_t> read_u64() { return read_unsigned<std::uint64_t>("u64"); }
  Parsed<std::uint32_t> read_u32() { return read_unsigned<std::uint32_t>("u32"); }
  Parsed<std::uint16_t> read_u16() { return read_unsigned<std::uint16_t>("u16"); }
  Parsed<std::uint8_t> read_u8() { return read_unsigned<std::uint8_t>("u8"); }
  Parsed<std::int64_t> read_i64();
  Parsed<double> read_f64();
  // For optional values: consumes a null and answers true, or consumes
  // nothing and answers false.
  Parsed<bool> read_null();
  // The unit value (null).
  ParseStatus read_unit();
  Parsed<Value> read_value();
  Parsed<Content> read_content();
  // Checks the syntax of one value and discards it.
  ParseStatus skip_value();
  // The exact characters of one value, without the white space around it.
  Parsed<std::string_view> read_raw();

  // A sequence: `visit(SeqAccess&)` reads the elements; anything but an
  // array is an invalid type against `expected`.
  template <class F>
  auto read_seq(std::string_view expected, F&& visit) -> std::invoke_result_t<F, SeqAccess&>;
  // A record: an array goes to `visit_seq`, an object to `visit_map`.
  template <class FS, class FM>
  auto read_struct(std::string_view expected, FS&& visit_seq, FM&& visit_map)
      -> std::invoke_result_t<FM, MapAccess&>;
  // An object only.
  template <class FM>
  auto read_map(std::string_view expected, FM&& visit_map) -> std::invoke_result_t<FM, MapAccess&>;
  // An externally tagged enum: a variant name as a string, or an object with
  // one member named after the variant. `on_variant(index, VariantAccess&)`
  // reads the variant's content.
  template <class F>
  auto read_enum(std::span<const std::string_view> variants, F&& on_variant)
      -> std::invoke_result_t<F, std::size_t, VariantAccess&>;

  // Only white space may follow the value ("trailing characters").
  ParseStatus finish();
  // Gives an error without a position the position reached so far.
  Error place(Error e) const;
  template <class T>
  Parsed<T> place(Parsed<T> p) const {
    if (p.ok()) return p;
    return place(std::move(p).error());
  }

 private:
  friend class SeqAccess;
  friend class MapAccess;
  friend class VariantAccess;
  friend class ContentReader;
  struct Number;

  Reader(std::string_view text, bool buffered) noexcept : s_(text), buffered_(buffered) {}

  template <class U>
  Parsed<U> read_unsigned(std::string_view type_name);

  int peek() const noexcept { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() noexcept { ++i_; }
  int next() noexcept { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  int skip_ws() noexcept;
  // Skips white space and eats `expected` when it comes next.
  bool eat_next(int expected) noexcept;

  Error error_at(std::size_t index, std::string message) const;
  Error error(std::string message) const { return error_at(i_, std::move(message)); }
  Error peek_error(std::string message) const;

  ParseStatus enter();  // one container level deeper, or the recursion error
  void leave() noexcept { --depth_; }
  ParseStatus parse_ident(std::string_view rest);
  Parsed<Number> parse_number(bool positive);
  ParseStatus skip_number();
  ParseStatus parse_string_body(std::string& out);
  ParseStatus skip_string_body();
  ParseStatus parse_object_colon();
  ParseStatus end_seq();
  // The end of a sequence a visitor read; a buffered sequence with elements
  // left over is a length error.
  ParseStatus end_visited(const SeqAccess& seq);
  ParseStatus end_map();
  // The end of an object a visitor read; a buffered object's members the
  // visitor left are skipped.
  ParseStatus end_visited(MapAccess& map);
  // An array or object (by Access) handed to `visit`, then its end.
  template <class Access, class F>
  auto visit_container(std::string_view expected, F&& visit) -> std::invoke_result_t<F, Access&>;
  // A buffered enum's shape: a name, or an object with one member.
  ParseStatus check_buffered_enum();
  Error peek_invalid_type(std::string_view expected);
  Parsed<std::size_t> read_variant_name(std::span<const std::string_view> variants);
  template <class Out>
  Parsed<Out> parse_any();

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool buffered_ = false;
};

class Reader::SeqAccess {
 public:
  explicit SeqAccess(Reader& r) noexcept : r_(r) {}
  // True when another element follows; read it through element().
  Parsed<bool> has_next();
  Reader& element() noexcept { return r_; }
  // Elements announced by has_next so far.
  std::size_t consumed() const noexcept { return consumed_; }

 private:
  Reader& r_;
  bool first_ = true;
  std::size_t consumed_ = 0;
};

class Reader::MapAccess {
 public:
  explicit MapAccess(Reader& r) noexcept : r_(r) {}
  // Reads the next key; false at the end of the object.
  Parsed<bool> next_key(std::string& key);
  // Before the member's value: the colon.
  ParseStatus begin_value() { return r_.parse_object_colon(); }
  Reader& value() noexcept { return r_; }
  ParseStatus skip_value();

 private:
  Reader& r_;
  bool first_ = true;
};

class Reader::VariantAccess {
 public:
  VariantAccess(Reader& r, bool bare) noexcept : r_(r), bare_(bare) {}
  // A variant without content: the bare name, or the object form with null.
  ParseStatus unit();
  // A variant holding one value.
  template <class T>
  Parsed<T> newtype();
  // A variant holding a record, as an object or positionally.
  template <class FS, class FM>
  auto struct_variant(std::string_view expected, FS&& visit_seq, FM&& visit_map)
      -> std::invoke_result_t<FM, MapAccess&>;
  // struct_variant with the record codec of T.
  template <class T>
  Parsed<T> record();

 private:
  Reader& r_;
  bool bare_;
};

// ---------------------------------------------------------------------------
// Reading a buffered value

// A buffered value read back through the text reader, under the rules for
// buffered values (see Reader): the value is written compactly and read from
// that text, so there is one reader.
class ContentReader {
 public:
  explicit ContentReader(const Content& c);
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  Reader& reader() noexcept { return reader_; }

 private:
  std::string text_;  // the reader points into it: never moved
  Reader reader_;
};

// Members of an object buffered for flattening: records take the members that
// name their fields (leaving empty slots), the rest stays for the caller.
using FlatMembers = std::vector<std::optional<std::pair<std::string, Content>>>;

// Map access over the members of FlatMembers whose keys are in `names`,
// taking each out as it is read.
class FlatStructAccess {
 public:
  FlatStructAccess(FlatMembers& members, std::span<const std::string_view> names) noexcept
      : members_(members), names_(names) {}
  Parsed<bool> next_key(std::string& key);
  ParseStatus begin_value() { return {}; }
  Reader& value() noexcept { return current_->reader(); }
  ParseStatus skip_value() { return {}; }

 private:
  FlatMembers& members_;
  std::span<const std::string_view> names_;
  std::size_t next_ = 0;
  std::optional<ContentReader> current_;
};

// The members left in FlatMembers as an object (the last of repeated keys wins).
Value::Object remaining_members(FlatMembers&& members);

// ---------------------------------------------------------------------------
// Number acceptance shared by both readers (errors without position).

namespace detail {
// The reader's description of a double in messages: floating point `1.5`.
std::string describe_float(double v);
std::string describe_string(std::string_view s);
Parsed<std::uint64_t> accept_unsigned(Kind kind, std::uint64_t u, std::int64_t i, double f, std::uint64_t max,
                                      std::string_view type_name);
Parsed<std::int64_t> accept_i64(Kind kind, std::uint64_t u, std::int64_t i, double f);
double accept_f64(Kind kind, std::uint64_t u, std::int64_t i, double f);
std::string with_elements(std::string_view expecting, std::size_t n);
Parsed<std::size_t> match_variant(std::string_view name, std::span<const std::string_view> variants);
}  // namespace detail

// The typed codecs (json_codec.hpp) the variant readers hand a value to.
template <class T>
struct Codec;
template <class T>
struct Record;
template <class T>
struct RecordCodec;

// A whole text as one generic value.
Parsed<Value> parse_value(std::string_view text);

// ---------------------------------------------------------------------------
// Template definitions

template <class Access, class F>
auto Reader::visit_container(std::string_view expected, F&& visit) -> std::invoke_result_t<F, Access&> {
  constexpr char open = std::is_same_v<Access, SeqAccess> ? '[' : '{';
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != open) return peek_invalid_type(expected);
  LUNOR_TRY(enter());
  eat();
  Access access(*this);
  auto ret = visit(access);
  leave();
  ParseStatus end = end_visited(access);
  if (!ret.ok()) return place(std::move(ret).error());
  if (!end.ok()) return std::move(end).error();
  return ret;
}

template <class F>
auto Reader::read_seq(std::string_view expected, F&& visit) -> std::invoke_result_t<F, SeqAccess&> {
  return visit_container<SeqAccess>(expected, std::forward<F>(visit));
}

template <class FS, class FM>
auto Reader::read_struct(std::string_view expected, FS&& visit_seq, FM&& visit_map)
    -> std::invoke_result_t<FM, MapAccess&> {
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c == '[') return read_seq(expected, std::forward<FS>(visit_seq));
  if (c == '{') return read_map(expected, std::forward<FM>(visit_map));
  return peek_invalid_type(expected);
}

template <class FM>
auto Reader::read_map(std::string_view expected, FM&& visit_map) -> std::invoke_result_t<FM, MapAccess&> {
  return visit_container<MapAccess>(expected, std::forward<FM>(visit_map));
}

template <class F>
auto Reader::read_enum(std::span<const std::string_view> variants, F&& on_variant)
    -> std::invoke_result_t<F, std::size_t, VariantAccess&> {
  const int c = skip_ws();
  if (buffered_) LUNOR_TRY(check_buffered_enum());
  if (c == '{') {
    LUNOR_TRY(enter());
    eat();
    LUNOR_ASSIGN(std::size_t index, read_variant_name(variants));
    LUNOR_TRY(parse_object_colon());
    VariantAccess access(*this, false);
    auto ret = on_variant(index, access);
    leave();
    if (!ret.ok()) return ret;
    const int e = skip_ws();
    if (e == '}') {
      eat();
      return ret;
    }
    if (e >= 0) return error("expected value");
    return error("EOF while parsing an object");
  }
  if (c == '"') {
    LUNOR_ASSIGN(std::size_t index, read_variant_name(variants));
    VariantAccess access(*this, true);
    return on_variant(index, access);
  }
  if (c >= 0) return peek_error("expected value");
  return peek_error("EOF while parsing a value");
}

template <class T>
Parsed<T> Reader::VariantAccess::newtype() {
  if (bare_) return Error::invalid_type("unit variant", "newtype variant");
  return Codec<T>::read(r_);
}

template <class FS, class FM>
auto Reader::VariantAccess::struct_variant(std::string_view expected, FS&& visit_seq, FM&& visit_map)
    -> std::invoke_result_t<FM, MapAccess&> {
  if (bare_) return Error::invalid_type("unit variant", "struct variant");
  if (r_.buffered_) {
    const int c = r_.skip_ws();
    if (c != '[' && c != '{') return r_.peek_invalid_type("struct variant");
  }
  return r_.read_struct(expected, std::forward<FS>(visit_seq), std::forward<FM>(visit_map));
}

template <class T>
Parsed<T> Reader::VariantAccess::record() {
  return struct_variant(
      Record<T>::expecting, [](auto& seq) { return RecordCodec<T>::visit_seq(seq); },
      [](auto& map) { return RecordCodec<T>::visit_map(map); });
}

}  // namespace lunor::json
