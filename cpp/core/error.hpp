// The engine's one error type and the value-or-error return used by every
// fallible operation. Nothing in the engine throws a LunorError; internal
// invariant failures use InvariantViolation and are caught only at the
// Python boundary.
#pragma once

#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lunor {

enum class ErrorKind : std::uint8_t { InvalidInput, NumericalIssue, NotSupported, ResourceLimit, Cancelled };

class LunorError {
 public:
  static LunorError invalid_input(std::string msg) { return {ErrorKind::InvalidInput, std::move(msg)}; }
  static LunorError numerical_issue(std::string msg) { return {ErrorKind::NumericalIssue, std::move(msg)}; }
  static LunorError not_supported(std::string msg) { return {ErrorKind::NotSupported, std::move(msg)}; }
  static LunorError resource_limit(std::string msg) { return {ErrorKind::ResourceLimit, std::move(msg)}; }
  static LunorError cancelled() { return {ErrorKind::Cancelled, std::string()}; }

  ErrorKind kind() const noexcept { return kind_; }
  // The payload without the kind's prefix; empty for Cancelled.
  const std::string& message() const noexcept { return message_; }
  // Moves the payload out, for the boundary that consumes the error.
  std::string into_message() && noexcept { return std::move(message_); }
  // "invalid input: {}", ..., or the bare "cancelled".
  std::string display() const;

  friend bool operator==(const LunorError& a, const LunorError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  LunorError(ErrorKind kind, std::string msg) : kind_(kind), message_(std::move(msg)) {}
  ErrorKind kind_;
  std::string message_;
};

// A state the code guarantees cannot happen (a segment out of range, a broken
// internal invariant). Only the Python boundary catches it.
class InvariantViolation : public std::logic_error {
 public:
  explicit InvariantViolation(const std::string& what,
                              std::source_location where = std::source_location::current())
      : std::logic_error(what), where_(where) {}
  // Where the failure was detected, for the report on standard error.
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void invariant_failure(const std::string& what,
                                    std::source_location where = std::source_location::current());

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, LunorError>);

 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}                  // NOLINT: implicit by design
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}            // NOLINT
  Result(LunorError e) : v_(std::in_place_index<1>, std::move(e)) {}     // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, LunorError> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}   // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const LunorError& error() const& { return std::get<1>(v_); }
  LunorError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, LunorError> v_;
};

// Success or an error, for operations that return nothing.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(LunorError e) : err_(std::move(e)), has_err_(true) {}  // NOLINT: implicit by design
  static Status success() { return Status(); }

  bool ok() const noexcept { return !has_err_; }
  explicit operator bool() const noexcept { return ok(); }
  const LunorError& error() const& { return err_; }
  LunorError&& error() && { return std::move(err_); }

 private:
  LunorError err_ = LunorError::cancelled();
  bool has_err_ = false;
};

}  // namespace lunor

// Propagate the error of a Status-returning expression.
#define LUNOR_TRY(expr)                                   \
  do {                                                    \
    auto lunor_try_status_ = (expr);                      \
    if (!lunor_try_status_.ok()) {                        \
      return std::move(lunor_try_status_).error();        \
    }                                                     \
  } while (0)

#define LUNOR_CONCAT_INNER_(a, b) a##b
#define LUNOR_CONCAT_(a, b) LUNOR_CONCAT_INNER_(a, b)

// `LUNOR_ASSIGN(auto x, f());` declares x from a Result or returns its error.
#define LUNOR_ASSIGN(decl, expr) LUNOR_ASSIGN_IMPL_(LUNOR_CONCAT_(lunor_res_, __LINE__), decl, expr)
#define LUNOR_ASSIGN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                        \
  if (!tmp.ok()) {                          \
    return std::move(tmp).error();          \
  }                                         \
  decl = std::move(tmp).value()
