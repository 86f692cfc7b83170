// The engine's JSON facility: a generic value, a compact writer, a pull reader
// that tracks line and column, and typed record readers built on it.
//
// General JSON libraries lose the information the engine's messages need
// (where reading stopped, whether a number was written as an integer, repeated
// keys), so the reader is our own. Its messages and the positions it reports
// follow the conventions of serde_json: "missing field `x` at line 1 column 9".
//
// Reading a typed value goes through `Codec<T>`:
//   - primitives: bool, std::string, unsigned integers (u8/u16/u32/u64),
//     std::int64_t, double, Value, std::optional<T>, std::vector<T>;
//   - records: specialise `Record<T>` with an `expecting` text and a tuple of
//     `field(...)` entries, and `Codec<T>` reads the object form (members in
//     any order, unknown members skipped, repeats refused) and the positional
//     array form, and writes the object form:
//
//       template <> struct json::Record<PendingEvent> {
//         static constexpr std::string_view expecting = "struct PendingEvent";
//         static constexpr auto fields = std::make_tuple(
//             json::field("x", &PendingEvent::x),
//             json::field("t_ns", &PendingEvent::t_ns),
//             json::field("arrival_seq", &PendingEvent::arrival_seq));
//       };
//       json::Parsed<PendingEvent> e = json::read_text<PendingEvent>(text);
//       std::string out = json::write_text(event);
//
//   - anything else: specialise `Codec<T>` with `template <class R> static
//     Parsed<T> read(R&)` and `static void write(Writer&, const T&)`, written
//     against the reader interface below (R is `Reader` for text or
//     `ContentReader` for a buffered value).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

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

// ---------------------------------------------------------------------------
// Values

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// A generic JSON value. Integers keep their kind: a non-negative integer is
// U64, a negative one I64, anything written with a fraction or an exponent
// (or too large for 64 bits) F64. Object members are sorted by key in
// ascending byte order; a key occurs once.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() noexcept = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(std::in_place_index<1>, b); }
  static Value u64(std::uint64_t v) { return Value(std::in_place_index<2>, v); }
  // A non-negative value is stored as U64, so equal integers compare equal.
  static Value i64(std::int64_t v) {
    return v >= 0 ? u64(static_cast<std::uint64_t>(v)) : Value(std::in_place_index<3>, v);
  }
  static Value f64(double v) { return Value(std::in_place_index<4>, v); }
  static Value string(std::string s) { return Value(std::in_place_index<5>, std::move(s)); }
  static Value array(Array a) { return Value(std::in_place_index<6>, std::move(a)); }
  static Value object(Object o) { return Value(std::in_place_index<7>, std::move(o)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // Accessors; calling one for another kind is an invariant failure.
  bool as_bool() const;
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  double as_f64() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Rep = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  template <std::size_t I, class A>
  Value(std::in_place_index_t<I> tag, A&& a) : v_(tag, std::forward<A>(a)) {}
  Rep v_;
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
// Writing

// Compact JSON text: no white space; strings escaped as JSON requires (quote,
// backslash, control characters), everything else written as UTF-8 bytes;
// integers exact; doubles in the shortest round-trip form (0.0, 100.0,
// 0.00001, 1e+16, 1.5e-7), null when not finite.
class Writer {
 public:
  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view s);
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view k);
  void end_object();
  // A generic value, object members in ascending key order.
  void value(const Value& v);

  const std::string& text() const noexcept { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  struct Frame {
    bool object;
    bool empty;
  };
  std::string out_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
};

// The compact text of a generic value.
std::string write_value(const Value& v);

// ---------------------------------------------------------------------------
// Reading text

class Reader;
class ContentReader;

// The text reader. Every read_* call reads one JSON value, skipping the white
// space (space, tab, line feed, carriage return) before it.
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
  struct Number;

  template <class U>
  Parsed<U> read_unsigned(std::string_view type_name);

  int peek() const noexcept { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() noexcept { ++i_; }
  int next() noexcept { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  int skip_ws() noexcept;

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
  ParseStatus end_map();
  Error peek_invalid_type(std::string_view expected);
  Parsed<std::size_t> read_variant_name(std::span<const std::string_view> variants);
  template <class Out>
  Parsed<Out> parse_any();

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
};

class Reader::SeqAccess {
 public:
  explicit SeqAccess(Reader& r) noexcept : r_(r) {}
  // True when another element follows; read it through element().
  Parsed<bool> has_next();
  Reader& element() noexcept { return r_; }

 private:
  Reader& r_;
  bool first_ = true;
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

// The same interface as Reader, over a Content. Its errors carry no position;
// the text reader that buffered the content places them.
class ContentReader {
 public:
  class SeqAccess;
  class MapAccess;
  class VariantAccess;

  ContentReader() noexcept = default;
  explicit ContentReader(const Content& c) noexcept : c_(&c) {}

  Parsed<bool> read_bool();
  Parsed<std::string> read_string();
  Parsed<std::uint64_t> read_u64() { return read_unsigned<std::uint64_t>("u64"); }
  Parsed<std::uint32_t> read_u32() { return read_unsigned<std::uint32_t>("u32"); }
  Parsed<std::uint16_t> read_u16() { return read_unsigned<std::uint16_t>("u16"); }
  Parsed<std::uint8_t> read_u8() { return read_unsigned<std::uint8_t>("u8"); }
  Parsed<std::int64_t> read_i64();
  Parsed<double> read_f64();
  Parsed<bool> read_null() { return c_->kind() == Kind::Null; }
  ParseStatus read_unit();
  Parsed<Value> read_value() { return c_->to_value(); }
  Parsed<Content> read_content() { return *c_; }
  ParseStatus skip_value() { return {}; }

  template <class F>
  auto read_seq(std::string_view expected, F&& visit) -> std::invoke_result_t<F, SeqAccess&>;
  template <class FS, class FM>
  auto read_struct(std::string_view expected, FS&& visit_seq, FM&& visit_map)
      -> std::invoke_result_t<FM, MapAccess&>;
  template <class FM>
  auto read_map(std::string_view expected, FM&& visit_map) -> std::invoke_result_t<FM, MapAccess&>;
  template <class F>
  auto read_enum(std::span<const std::string_view> variants, F&& on_variant)
      -> std::invoke_result_t<F, std::size_t, VariantAccess&>;

 private:
  template <class U>
  Parsed<U> read_unsigned(std::string_view type_name);
  const Content* c_ = nullptr;
};

class ContentReader::SeqAccess {
 public:
  explicit SeqAccess(const Content::Array& items) noexcept : items_(items) {}
  Parsed<bool> has_next() {
    if (next_ >= items_.size()) return false;
    current_ = ContentReader(items_[next_++]);
    return true;
  }
  ContentReader& element() noexcept { return current_; }
  std::size_t consumed() const noexcept { return next_; }
  std::size_t size() const noexcept { return items_.size(); }

 private:
  const Content::Array& items_;
  std::size_t next_ = 0;
  ContentReader current_;
};

class ContentReader::MapAccess {
 public:
  explicit MapAccess(const Content::Members& members) noexcept : members_(members) {}
  Parsed<bool> next_key(std::string& key) {
    if (next_ >= members_.size()) return false;
    key = members_[next_].first;
    current_ = ContentReader(members_[next_].second);
    ++next_;
    return true;
  }
  ParseStatus begin_value() { return {}; }
  ContentReader& value() noexcept { return current_; }
  ParseStatus skip_value() { return {}; }

 private:
  const Content::Members& members_;
  std::size_t next_ = 0;
  ContentReader current_;
};

class ContentReader::VariantAccess {
 public:
  explicit VariantAccess(const Content* value) noexcept : value_(value) {}
  ParseStatus unit();
  template <class T>
  Parsed<T> newtype();
  template <class FS, class FM>
  auto struct_variant(std::string_view expected, FS&& visit_seq, FM&& visit_map)
      -> std::invoke_result_t<FM, MapAccess&>;
  template <class T>
  Parsed<T> record();

 private:
  const Content* value_;  // null for a bare variant name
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
  ContentReader& value() noexcept { return current_reader_; }
  ParseStatus skip_value() { return {}; }

 private:
  FlatMembers& members_;
  std::span<const std::string_view> names_;
  std::size_t next_ = 0;
  Content current_;
  ContentReader current_reader_;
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

// ---------------------------------------------------------------------------
// Codecs

template <class T>
struct Codec;

// Describes a record for Codec: specialise with
//   static constexpr std::string_view expecting = "struct Name";
//   static constexpr auto fields = std::make_tuple(json::field(...), ...);
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::expecting;
  Record<T>::fields;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One field of a record. When its member is missing from the object form (or
// from the end of the positional form), a field with `make_default` takes that
// value; otherwise an optional field is absent in the object form and every
// other field is an error ("missing field", "invalid length").
template <class Owner, class M>
struct Field {
  std::string_view name;
  M Owner::*member;
  M (*make_default)() = nullptr;
  // Writing: leave the member out when the optional value is absent
  // (instead of writing null).
  bool omit_when_absent = false;
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
  return Field<Owner, M>{name, member, nullptr, false};
}
template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member, M (*make_default)()) {
  return Field<Owner, M>{name, member, make_default, false};
}
template <class Owner, class M>
  requires IsOptional<M>::value
constexpr Field<Owner, M> field_omitted_when_absent(std::string_view name, M Owner::*member) {
  return Field<Owner, M>{name, member, nullptr, true};
}

template <>
struct Codec<bool> {
  template <class R>
  static Parsed<bool> read(R& r) { return r.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};
template <>
struct Codec<std::string> {
  template <class R>
  static Parsed<std::string> read(R& r) { return r.read_string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};
template <>
struct Codec<std::uint64_t> {
  template <class R>
  static Parsed<std::uint64_t> read(R& r) { return r.read_u64(); }
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
};
template <>
struct Codec<std::uint32_t> {
  template <class R>
  static Parsed<std::uint32_t> read(R& r) { return r.read_u32(); }
  static void write(Writer& w, std::uint32_t v) { w.u64(v); }
};
template <>
struct Codec<std::uint16_t> {
  template <class R>
  static Parsed<std::uint16_t> read(R& r) { return r.read_u16(); }
  static void write(Writer& w, std::uint16_t v) { w.u64(v); }
};
template <>
struct Codec<std::uint8_t> {
  template <class R>
  static Parsed<std::uint8_t> read(R& r) { return r.read_u8(); }
  static void write(Writer& w, std::uint8_t v) { w.u64(v); }
};
template <>
struct Codec<std::int64_t> {
  template <class R>
  static Parsed<std::int64_t> read(R& r) { return r.read_i64(); }
  static void write(Writer& w, std::int64_t v) { w.i64(v); }
};
template <>
struct Codec<double> {
  template <class R>
  static Parsed<double> read(R& r) { return r.read_f64(); }
  static void write(Writer& w, double v) { w.f64(v); }
};
template <>
struct Codec<Value> {
  template <class R>
  static Parsed<Value> read(R& r) { return r.read_value(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class R>
  static Parsed<std::optional<T>> read(R& r) {
    LUNOR_ASSIGN(bool is_null, r.read_null());
    if (is_null) return std::optional<T>();
    LUNOR_ASSIGN(T v, Codec<T>::read(r));
    return std::optional<T>(std::move(v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class R>
  static Parsed<std::vector<T>> read(R& r) {
    return r.read_seq("a sequence", [](auto& seq) -> Parsed<std::vector<T>> {
      std::vector<T> out;
      while (true) {
        LUNOR_ASSIGN(bool more, seq.has_next());
        if (!more) break;
        LUNOR_ASSIGN(T v, Codec<T>::read(seq.element()));
        out.push_back(std::move(v));
      }
      return out;
    });
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// The record codec behind Codec<T> for every T with a Record<T>.
template <class T>
struct RecordCodec {
  using Desc = Record<T>;
  static constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(Desc::fields)>>;

  template <class R>
  static Parsed<T> read(R& r) {
    return r.read_struct(
        Desc::expecting, [](auto& seq) { return visit_seq(seq); }, [](auto& map) { return visit_map(map); });
  }

  // The positional form: field values in field order.
  template <class Seq>
  static Parsed<T> visit_seq(Seq& seq) {
    T out{};
    std::optional<Error> err;
    std::size_t index = 0;
    for_each_field([&](const auto& f) {
      if (err) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      auto more = seq.has_next();
      if (!more.ok()) {
        err = std::move(more).error();
        return;
      }
      if (*more) {
        auto v = Codec<M>::read(seq.element());
        if (!v.ok()) {
          err = std::move(v).error();
          return;
        }
        out.*(f.member) = std::move(v).value();
      } else if (f.make_default != nullptr) {
        out.*(f.member) = f.make_default();
      } else {
        err = Error::invalid_length(index, detail::with_elements(Desc::expecting, kFieldCount));
      }
      ++index;
    });
    if (err) return std::move(*err);
    return out;
  }

  // The object form: members in any order, unknown members skipped, a field
  // named twice refused; afterwards the first missing required field in field
  // order is reported.
  template <class Map>
  static Parsed<T> visit_map(Map& map) {
    T out{};
    std::array<bool, kFieldCount> seen{};
    std::string key;
    while (true) {
      LUNOR_ASSIGN(bool more, map.next_key(key));
      if (!more) break;
      const std::size_t idx = field_index(key);
      if (idx == kFieldCount) {
        LUNOR_TRY(map.skip_value());
        continue;
      }
      if (seen[idx]) return Error::duplicate_field(key);
      LUNOR_TRY(map.begin_value());
      std::optional<Error> err;
      std::size_t i = 0;
      for_each_field([&](const auto& f) {
        if (i++ != idx) return;
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        auto v = Codec<M>::read(map.value());
        if (!v.ok()) {
          err = std::move(v).error();
          return;
        }
        out.*(f.member) = std::move(v).value();
      });
      if (err) return std::move(*err);
      seen[idx] = true;
    }
    std::optional<Error> err;
    std::size_t i = 0;
    for_each_field([&](const auto& f) {
      const std::size_t idx = i++;
      if (err || seen[idx]) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (f.make_default != nullptr) {
        out.*(f.member) = f.make_default();
      } else if constexpr (IsOptional<M>::value) {
        out.*(f.member) = std::nullopt;
      } else {
        err = Error::missing_field(f.name);
      }
    });
    if (err) return std::move(*err);
    return out;
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The members alone, for writing them into an enclosing object.
  static void write_members(Writer& w, const T& v) {
    for_each_field([&](const auto& f) {
      using M = std::remove_cvref_t<decltype(v.*(f.member))>;
      if constexpr (IsOptional<M>::value) {
        if (f.omit_when_absent && !(v.*(f.member)).has_value()) return;
      }
      w.key(f.name);
      Codec<M>::write(w, v.*(f.member));
    });
  }

  // The field names in field order.
  static std::span<const std::string_view> names() {
    static const auto table = [] {
      std::array<std::string_view, kFieldCount> a{};
      std::size_t i = 0;
      for_each_field([&](const auto& f) { a[i++] = f.name; });
      return a;
    }();
    return table;
  }

 private:
  template <class F>
  static void for_each_field(F&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, Desc::fields);
  }
  static std::size_t field_index(std::string_view key) {
    const auto n = names();
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (n[i] == key) return i;
    }
    return kFieldCount;
  }
};

template <class T>
  requires IsRecord<T>
struct Codec<T> : RecordCodec<T> {};

// Reads record T from the members of `members` that name its fields (taking
// them out), as the object form does.
template <class T>
Parsed<T> read_flattened(FlatMembers& members) {
  FlatStructAccess access(members, RecordCodec<T>::names());
  return RecordCodec<T>::visit_map(access);
}

// Reads a whole text as T: one value, white space around it, nothing else.
// Every error carries its position.
template <class T>
Parsed<T> read_text(std::string_view text) {
  Reader r(text);
  auto v = Codec<T>::read(r);
  if (!v.ok()) return r.place(std::move(v).error());
  LUNOR_TRY(r.finish());
  return v;
}

// A whole text as one generic value.
Parsed<Value> parse_value(std::string_view text);

template <class T>
std::string write_text(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.take();
}

// ---------------------------------------------------------------------------
// Template definitions

template <class F>
auto Reader::read_seq(std::string_view expected, F&& visit) -> std::invoke_result_t<F, SeqAccess&> {
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '[') return peek_invalid_type(expected);
  LUNOR_TRY(enter());
  eat();
  SeqAccess seq(*this);
  auto ret = visit(seq);
  leave();
  ParseStatus end = end_seq();
  if (!ret.ok()) return place(std::move(ret).error());
  if (!end.ok()) return std::move(end).error();
  return ret;
}

template <class FS, class FM>
auto Reader::read_struct(std::string_view expected, FS&& visit_seq, FM&& visit_map)
    -> std::invoke_result_t<FM, MapAccess&> {
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c == '[') {
    LUNOR_TRY(enter());
    eat();
    SeqAccess seq(*this);
    std::invoke_result_t<FM, MapAccess&> ret = visit_seq(seq);
    leave();
    ParseStatus end = end_seq();
    if (!ret.ok()) return place(std::move(ret).error());
    if (!end.ok()) return std::move(end).error();
    return ret;
  }
  if (c == '{') return read_map(expected, std::forward<FM>(visit_map));
  return peek_invalid_type(expected);
}

template <class FM>
auto Reader::read_map(std::string_view expected, FM&& visit_map) -> std::invoke_result_t<FM, MapAccess&> {
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '{') return peek_invalid_type(expected);
  LUNOR_TRY(enter());
  eat();
  MapAccess map(*this);
  auto ret = visit_map(map);
  leave();
  ParseStatus end = end_map();
  if (!ret.ok()) return place(std::move(ret).error());
  if (!end.ok()) return std::move(end).error();
  return ret;
}

template <class F>
auto Reader::read_enum(std::span<const std::string_view> variants, F&& on_variant)
    -> std::invoke_result_t<F, std::size_t, VariantAccess&> {
  const int c = skip_ws();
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
  return r_.read_struct(expected, std::forward<FS>(visit_seq), std::forward<FM>(visit_map));
}

template <class T>
Parsed<T> Reader::VariantAccess::record() {
  return struct_variant(
      Record<T>::expecting, [](auto& seq) { return RecordCodec<T>::visit_seq(seq); },
      [](auto& map) { return RecordCodec<T>::visit_map(map); });
}

template <class F>
auto ContentReader::read_seq(std::string_view expected, F&& visit) -> std::invoke_result_t<F, SeqAccess&> {
  if (c_->kind() != Kind::Array) return Error::invalid_type(c_->describe(), expected);
  SeqAccess seq(std::get<Content::Array>(c_->v));
  auto ret = visit(seq);
  if (!ret.ok()) return ret;
  if (seq.consumed() < seq.size()) {
    return Error::invalid_length(seq.size(), std::to_string(seq.consumed()) +
                                                 (seq.consumed() == 1 ? " element in sequence" : " elements in sequence"));
  }
  return ret;
}

template <class FS, class FM>
auto ContentReader::read_struct(std::string_view expected, FS&& visit_seq, FM&& visit_map)
    -> std::invoke_result_t<FM, MapAccess&> {
  if (c_->kind() == Kind::Array) return read_seq(expected, std::forward<FS>(visit_seq));
  if (c_->kind() == Kind::Object) return read_map(expected, std::forward<FM>(visit_map));
  return Error::invalid_type(c_->describe(), expected);
}

template <class FM>
auto ContentReader::read_map(std::string_view expected, FM&& visit_map) -> std::invoke_result_t<FM, MapAccess&> {
  if (c_->kind() != Kind::Object) return Error::invalid_type(c_->describe(), expected);
  MapAccess map(std::get<Content::Members>(c_->v));
  return visit_map(map);
}

template <class F>
auto ContentReader::read_enum(std::span<const std::string_view> variants, F&& on_variant)
    -> std::invoke_result_t<F, std::size_t, VariantAccess&> {
  if (c_->kind() == Kind::Object) {
    const auto& members = std::get<Content::Members>(c_->v);
    if (members.size() != 1) return Error::invalid_value("map", "map with a single key");
    LUNOR_ASSIGN(std::size_t index, detail::match_variant(members[0].first, variants));
    VariantAccess access(&members[0].second);
    return on_variant(index, access);
  }
  if (c_->kind() == Kind::String) {
    LUNOR_ASSIGN(std::size_t index, detail::match_variant(std::get<std::string>(c_->v), variants));
    VariantAccess access(nullptr);
    return on_variant(index, access);
  }
  return Error::invalid_type(c_->describe(), "string or map");
}

template <class T>
Parsed<T> ContentReader::VariantAccess::newtype() {
  if (value_ == nullptr) return Error::invalid_type("unit variant", "newtype variant");
  ContentReader r(*value_);
  return Codec<T>::read(r);
}

template <class FS, class FM>
auto ContentReader::VariantAccess::struct_variant(std::string_view expected, FS&& visit_seq, FM&& visit_map)
    -> std::invoke_result_t<FM, MapAccess&> {
  if (value_ == nullptr) return Error::invalid_type("unit variant", "struct variant");
  ContentReader r(*value_);
  if (value_->kind() == Kind::Array || value_->kind() == Kind::Object) {
    return r.read_struct(expected, std::forward<FS>(visit_seq), std::forward<FM>(visit_map));
  }
  return Error::invalid_type(value_->describe(), "struct variant");
}

template <class T>
Parsed<T> ContentReader::VariantAccess::record() {
  return struct_variant(
      Record<T>::expecting, [](auto& seq) { return RecordCodec<T>::visit_seq(seq); },
      [](auto& map) { return RecordCodec<T>::visit_map(map); });
}

template <class U>
Parsed<U> ContentReader::read_unsigned(std::string_view type_name) {
  const Kind k = c_->kind();
  if (k == Kind::U64 || k == Kind::I64 || k == Kind::F64) {
    const std::uint64_t u = k == Kind::U64 ? std::get<std::uint64_t>(c_->v) : 0;
    const std::int64_t i = k == Kind::I64 ? std::get<std::int64_t>(c_->v) : 0;
    const double f = k == Kind::F64 ? std::get<double>(c_->v) : 0.0;
    LUNOR_ASSIGN(std::uint64_t v, detail::accept_unsigned(k, u, i, f, std::numeric_limits<U>::max(), type_name));
    return static_cast<U>(v);
  }
  return Error::invalid_type(c_->describe(), type_name);
}

}  // namespace lunor::json
