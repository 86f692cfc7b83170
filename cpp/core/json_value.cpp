/*
 * Implements the checked accessors of the generic JSON value. Each accessor returns the variant
 * alternative it names; any other kind goes to invariant_failure with a message naming the kind
 * that was expected.
 */
#include "core/json_value.hpp"

#include <string>

#include "core/error.hpp"

namespace lunor::json {

namespace {
template <class T, class V>
const T& get_as(const V& v, const char* what) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  invariant_failure(std::string("json value is not ") + what);
}
// The non-const overload backs the mutable as_array and as_object, so callers can edit the
// elements or members in place.
template <class T, class V>
T& get_as(V& v, const char* what) {
  if (T* p = std::get_if<T>(&v)) return *p;
  invariant_failure(std::string("json value is not ") + what);
}
}  // namespace

bool Value::as_bool() const { return get_as<bool>(v_, "a boolean"); }
std::uint64_t Value::as_u64() const { return get_as<std::uint64_t>(v_, "an unsigned integer"); }
// Only the I64 alternative qualifies, and Value::i64 stores only negative numbers there.
// Value::i64(5) is held as U64, so calling as_i64 on it is an invariant failure.
std::int64_t Value::as_i64() const { return get_as<std::int64_t>(v_, "a negative integer"); }
double Value::as_f64() const { return get_as<double>(v_, "a float"); }
const std::string& Value::as_string() const { return get_as<std::string>(v_, "a string"); }
const Value::Array& Value::as_array() const { return get_as<Array>(v_, "an array"); }
Value::Array& Value::as_array() { return get_as<Array>(v_, "an array"); }
const Value::Object& Value::as_object() const { return get_as<Object>(v_, "an object"); }
Value::Object& Value::as_object() { return get_as<Object>(v_, "an object"); }

}  // namespace lunor::json
