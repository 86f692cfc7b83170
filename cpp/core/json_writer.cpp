/*
 * Builds compact JSON text by appending to one string. Every scalar and container opener first
 * calls before_value, which places the commas using a stack of frames (one per open array or
 * object) and the after_key_ flag that key sets. Callers must pair begin and end calls, and inside
 * an object they must call key before each value. value() makes these calls recursively for a
 * generic Value, and write_value wraps value() and hands over the text.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"

namespace lunor::json {

void Writer::before_value() {
  // A value right after a key needs no comma, because key already wrote both the separator and the
  // colon. Only the flag is cleared here.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level nothing is written. Inside a container the first element only marks the frame as
  // used. For [1,2], 1 meets an empty frame and 2 meets a used one, so a comma goes before 2.
  if (!frames_.empty()) {
    if (!frames_.back().empty) out_.push_back(',');
    frames_.back().empty = false;
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  // 24 bytes cover the longest 64-bit decimal: 20 digits for the largest unsigned value, or a
  // minus sign and 19 digits. to_chars therefore has room for every value.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  before_value();
  out_ += text::json(v);
}

namespace {
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}
}  // namespace

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  // A new frame starts empty, so its first element gets no comma.
  frames_.push_back(Frame{false, true});
}

// Popping the frame hands comma decisions back to the enclosing container. The closing bracket
// itself needs no separator.
void Writer::end_array() {
  out_.push_back(']');
  frames_.pop_back();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  frames_.push_back(Frame{true, true});
}

void Writer::key(std::string_view k) {
  // key writes its own comma, since before_value for the value that follows is skipped through
  // after_key_.
  if (!frames_.back().empty) out_.push_back(',');
  frames_.back().empty = false;
  append_escaped(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::end_object() {
  out_.push_back('}');
  frames_.pop_back();
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      null();
      return;
    case Kind::Bool:
      boolean(v.as_bool());
      return;
    case Kind::U64:
      u64(v.as_u64());
      return;
    case Kind::I64:
      i64(v.as_i64());
      return;
    case Kind::F64:
      f64(v.as_f64());
      return;
    case Kind::String:
      string(v.as_string());
      return;
    case Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      // Object is a std::map, so members come out in ascending key order.
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

std::string write_value(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace lunor::json
