// The generic JSON value: null, boolean, three kinds of number kept apart,
// string, array and an object with its members sorted byte-wise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lunor::json {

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

}  // namespace lunor::json
