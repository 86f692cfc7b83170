// The compact JSON writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"

namespace lunor::json {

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

}  // namespace lunor::json
